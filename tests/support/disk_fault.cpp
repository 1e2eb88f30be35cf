/*
 * Wraps a real disk so that one chosen call fails, and logs every call in the order it is made.
 * Each call runs the same path. First, before counts it by kind, runs the hook at its chosen
 * count, and answers err_ if the failure is to come first. Otherwise the real call is made, and
 * after either passes the result through or, for a deferred failure, replaces it with err_ even
 * though the change stands. note then logs the call. Opens and makeCopy record each handle's name
 * in names_ so that handle-only calls log a readable name, and close and dropCopy forget it.
 */
#include "tests/support/disk_fault.h"

#include <filesystem>

namespace fs = std::filesystem;

const char* callName(Call c) {
  // The order of these names must follow the order of Call; the static_assert checks only their
  // count, not their order.
  static const char* const names[] = {
      "openWork", "lockWork",   "list",      "exists",      "makeDir",
      "openRead", "read",       "readAt",    "info",        "makeCopy",
      "nameCopy", "openFolder", "moveStart", "moveEnd",     "finishMove",
      "flushAll", "flush",      "flushData", "flushFolder", "flushIn"};
  static_assert(sizeof names / sizeof names[0] ==
                static_cast<int>(Call::kCount));
  // c must be a real kind: kCount has no entry here.
  return names[static_cast<int>(c)];
}

int FaultDisk::before(Call c) {
  // Counts start at 1, so count_ 1 matches the first call of its kind and count_ 0 never matches.
  const int n = ++made_[static_cast<int>(c)];
  // The hook runs before the failure check, so it also runs on the very call that is about to
  // fail.
  if (c == hookCall_ && n == hookCount_ && hook_) hook_();
  // For example, with failing_ read, count_ 3 and after_ false, the third read answers err_
  // without reaching the disk. Once fired_ is set, no later call fails.
  if (c != failing_ || n != count_ || fired_) return 0;
  // A deferred failure lets the real call go ahead; the pending flag makes the next after of any
  // kind answer err_. Every wrapper calls after right after its own real call, so that is this
  // same call.
  if (after_) {
    pendingAfter_ = true;
    return 0;
  }
  fired_ = true;
  return err_;
}

int FaultDisk::after(Call, int e) {
  // Without a pending failure, the real outcome e passes through unchanged, errors included.
  if (!pendingAfter_) return e;
  pendingAfter_ = false;
  fired_ = true;
  return err_;
}

int FaultDisk::note(Call c, const std::string& arg, Handle h, int e) {
  // failed is set for any nonzero answer, whether planned or not.
  log_.push_back({c, arg, h, e != 0});
  return e;
}

std::string FaultDisk::nameOf(Handle h) const {
  auto it = names_.find(h);
  return it == names_.end() ? std::string() : it->second;
}

int FaultDisk::openWork() {
  if (int e = before(Call::openWork))
    return note(Call::openWork, ".", kNone, e);
  return note(Call::openWork, ".", kNone,
              after(Call::openWork, real_.openWork()));
}

int FaultDisk::lockWork(bool shared, bool wait) {
  if (int e = before(Call::lockWork))
    return note(Call::lockWork, ".", kNone, e);
  return note(Call::lockWork, ".", kNone,
              after(Call::lockWork, real_.lockWork(shared, wait)));
}

int FaultDisk::list(const std::string& folder, bool (*keep)(std::string_view),
                    Names* names) {
  if (int e = before(Call::list)) return note(Call::list, folder, kNone, e);
  return note(Call::list, folder, kNone,
              after(Call::list, real_.list(folder, keep, names)));
}

Exists FaultDisk::exists(const std::string& path, int* err, Entry* info) {
  if (int e = before(Call::exists)) {
    *err = note(Call::exists, path, kNone, e);
    return Exists::unknown;
  }
  // exists answers an Exists, not an int, so after is given 0. A deferred failure then overrides
  // even a real unknown.
  Exists x = real_.exists(path, err, info);
  if (int e = after(Call::exists, 0)) {
    *err = note(Call::exists, path, kNone, e);
    return Exists::unknown;
  }
  // The log records an error only when the lookup itself answered unknown.
  note(Call::exists, path, kNone, x == Exists::unknown ? *err : 0);
  return x;
}

void FaultDisk::existsMany(const std::string& folder,
                           const std::vector<std::string>& names,
                           std::vector<Look>* out) {
  // All names are looked up at once, and then each result is counted as one exists. A hook or
  // failure on exists therefore comes after the real lookups are done, and a failed entry is
  // overwritten with unknown.
  real_.existsMany(folder, names, out);
  for (std::size_t i = 0; i < out->size(); ++i) {
    Look& l = (*out)[i];
    int e = before(Call::exists);
    if (e == 0) e = after(Call::exists, 0);
    if (e != 0) l = {Exists::unknown, e, Entry()};
    // A result with no matching name is logged as "folder/".
    note(Call::exists, folder + "/" + (i < names.size() ? names[i] : ""), kNone,
         l.what == Exists::unknown ? l.err : 0);
  }
}

Exists FaultDisk::existsIn(Handle h, const std::string& name, int* err,
                           Entry* info) {
  if (int e = before(Call::exists)) {
    *err = note(Call::exists, name, h, e);
    return Exists::unknown;
  }
  Exists x = real_.existsIn(h, name, err, info);
  if (int e = after(Call::exists, 0)) {
    *err = note(Call::exists, name, h, e);
    return Exists::unknown;
  }
  note(Call::exists, name, h, x == Exists::unknown ? *err : 0);
  return x;
}

int FaultDisk::makeDir(const std::string& path) {
  if (int e = before(Call::makeDir)) return note(Call::makeDir, path, kNone, e);
  return note(Call::makeDir, path, kNone,
              after(Call::makeDir, real_.makeDir(path)));
}

int FaultDisk::openRead(const std::string& path, bool nofollow, Handle* h) {
  if (int e = before(Call::openRead))
    return note(Call::openRead, path, kNone, e);
  int e = real_.openRead(path, nofollow, h);
  // An open told as failed after it succeeded is closed here, so the caller, who sees only the
  // error, holds no handle.
  if (e == 0 && (e = after(Call::openRead, 0)) != 0) {
    real_.close(*h);
    *h = kNone;
  }
  // Only handles that stay open get a name; a failed open leaves names_ as it was.
  if (e == 0) names_[*h] = path;
  return note(Call::openRead, path, e == 0 ? *h : kNone, e);
}

int FaultDisk::openReadIn(Handle h, const std::string& name, bool nofollow,
                          Handle* f) {
  if (int e = before(Call::openRead))
    return note(Call::openRead, name, kNone, e);
  int e = real_.openReadIn(h, name, nofollow, f);
  if (e == 0 && (e = after(Call::openRead, 0)) != 0) {
    real_.close(*f);
    *f = kNone;
  }
  if (e == 0) names_[*f] = name;
  return note(Call::openRead, name, e == 0 ? *f : kNone, e);
}

int FaultDisk::read(Handle h, char* p, std::size_t n, std::size_t* got) {
  if (int e = before(Call::read)) return note(Call::read, nameOf(h), h, e);
  return note(Call::read, nameOf(h), h,
              after(Call::read, real_.read(h, p, n, got)));
}

int FaultDisk::readAt(Handle h, char* p, std::size_t n, std::uint64_t at,
                      std::size_t* got) {
  if (int e = before(Call::readAt)) return note(Call::readAt, nameOf(h), h, e);
  return note(Call::readAt, nameOf(h), h,
              after(Call::readAt, real_.readAt(h, p, n, at, got)));
}

int FaultDisk::info(Handle h, Entry* e) {
  if (int err = before(Call::info)) return note(Call::info, nameOf(h), h, err);
  return note(Call::info, nameOf(h), h, after(Call::info, real_.info(h, e)));
}

void FaultDisk::close(Handle h) {
  // The name is dropped before the real close, so nameOf(h) is empty from here on.
  names_.erase(h);
  real_.close(h);
}

int FaultDisk::makeCopy(const std::string& from, Handle src, std::uint64_t size,
                        std::string_view head, const std::string& folder,
                        const std::string& fPath, Pending* p) {
  if (int e = before(Call::makeCopy))
    return note(Call::makeCopy, fPath, kNone, e);
  int e = real_.makeCopy(from, src, size, head, folder, fPath, p);
  // a copy told as failed is let go, as a face lets go of its own
  if (e == 0 && (e = after(Call::makeCopy, 0)) != 0) real_.dropCopy(p);
  // A copy's handle is logged under fPath, the path it is to be named, not the path of its source.
  if (e == 0) names_[p->h] = fPath;
  return note(Call::makeCopy, fPath, e == 0 ? p->h : kNone, e);
}

int FaultDisk::nameCopy(Pending* p, const std::string& path) {
  if (int e = before(Call::nameCopy))
    return note(Call::nameCopy, path, p->h, e);
  return note(Call::nameCopy, path, p->h,
              after(Call::nameCopy, real_.nameCopy(p, path)));
}

void FaultDisk::dropCopy(Pending* p) {
  names_.erase(p->h);
  real_.dropCopy(p);
}

int FaultDisk::openFolder(const std::string& path, Handle* h) {
  if (int e = before(Call::openFolder))
    return note(Call::openFolder, path, kNone, e);
  int e = real_.openFolder(path, h);
  if (e == 0 && (e = after(Call::openFolder, 0)) != 0) {
    real_.close(*h);
    *h = kNone;
  }
  if (e == 0) names_[*h] = path;
  return note(Call::openFolder, path, e == 0 ? *h : kNone, e);
}

int FaultDisk::moveStart(const std::string& from, Handle h,
                         const std::string& to, bool* linked) {
  if (int e = before(Call::moveStart)) return note(Call::moveStart, from, h, e);
  // Without byLink_, the real face makes the move.
  if (!byLink_)
    return note(Call::moveStart, from, h,
                after(Call::moveStart, real_.moveStart(from, h, to, linked)));
  // a link never replaces: EEXIST where a name stands
  std::error_code ec;
  // The link is made under the path the folder handle was opened with; a handle with no known name
  // gives a path relative to the working folder.
  fs::create_hard_link(from, fs::path(nameOf(h)) / to, ec);
  // The system's error code from the filesystem call is answered in place of the face's own
  // result.
  const int e = ec.value();
  *linked = e == 0;
  return note(Call::moveStart, from, h, after(Call::moveStart, e));
}

int FaultDisk::moveEnd(const std::string& from, Handle h,
                       const std::string& to) {
  if (int e = before(Call::moveEnd)) {
    // a name ending in "/" is no file's: the face's removal fails there
    if (inFace_) real_.moveEnd(from + "/", h, to);
    // The real moveEnd's answer in the face case is discarded; the planned error is what the
    // caller sees.
    return note(Call::moveEnd, from, h, e);
  }
  return note(Call::moveEnd, from, h,
              after(Call::moveEnd, real_.moveEnd(from, h, to)));
}

int FaultDisk::finishMove(const std::string& from, const std::string& to) {
  if (int e = before(Call::finishMove))
    return note(Call::finishMove, from, kNone, e);
  return note(Call::finishMove, from, kNone,
              after(Call::finishMove, real_.finishMove(from, to)));
}

// The flushes stop here: the failure planned for one is all they can give.

int FaultDisk::flushAll() {
  // No real flush is made: after is given 0, so a deferred failure still fires while the disk is
  // left untouched.
  if (int e = before(Call::flushAll))
    return note(Call::flushAll, ".", kNone, e);
  return note(Call::flushAll, ".", kNone, after(Call::flushAll, 0));
}

int FaultDisk::flush(Handle h) {
  // The handle's recorded name is logged; it is empty for a handle never opened through this face.
  if (int e = before(Call::flush)) return note(Call::flush, nameOf(h), h, e);
  return note(Call::flush, nameOf(h), h, after(Call::flush, 0));
}

int FaultDisk::flushData(Handle h) {
  if (int e = before(Call::flushData))
    return note(Call::flushData, nameOf(h), h, e);
  return note(Call::flushData, nameOf(h), h, after(Call::flushData, 0));
}

int FaultDisk::flushFolder(const std::string& path) {
  if (int e = before(Call::flushFolder))
    return note(Call::flushFolder, path, kNone, e);
  return note(Call::flushFolder, path, kNone, after(Call::flushFolder, 0));
}

int FaultDisk::flushIn(Handle h, const std::string& name) {
  // flushIn logs the name it was given together with the folder handle, not the folder's own name.
  if (int e = before(Call::flushIn)) return note(Call::flushIn, name, h, e);
  return note(Call::flushIn, name, h, after(Call::flushIn, 0));
}
