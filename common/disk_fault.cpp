/*
 * Wraps another Disk face (real_) and makes one chosen call fail with a chosen errno. Each method
 * here first goes through before(), which counts calls per Call kind, then through after(), which
 * may replace the real result. When the count of kind_ reaches count_, the fault fires, either
 * instead of the real call or, with after_ set, after the real call has been made, so its effect
 * stands but the caller sees err_. fired_ keeps it to one fault per FaultDisk. existsIn and
 * existsMany count as exists calls, and openReadIn as openRead.
 */
#include "common/disk_fault.h"

// The table follows the order of Call's enumerators, one name each; the static_assert fails the
// build when its length and kCount differ.
const char* callName(Call c) {
  static const char* const names[] = {
      "openWork",   "lockWork",  "list",        "exists",   "makeDir",
      "openRead",   "read",      "readAt",      "info",     "makeCopy",
      "nameCopy",   "openFolder", "moveStart",  "moveEnd",  "finishMove",
      "flushAll",   "flush",     "flushData",   "flushFolder", "flushIn"};
  static_assert(sizeof names / sizeof names[0] ==
                static_cast<int>(Call::kCount));
  return names[static_cast<int>(c)];
}

// made_ counts per kind, so the first call of a kind is 1. Example: kind_ readAt, count_ 3: the
// third readAt returns err_ without reading; with after_ set it reads, and the fault is left for
// after().
int FaultDisk::before(Call c) {
  const int n = ++made_[static_cast<int>(c)];
  if (c != kind_ || n != count_ || fired_) return 0;
  if (after_) {
    pendingAfter_ = true;
    return 0;
  }
  fired_ = true;
  return err_;
}

// Passes the real result e through unless before() armed a fault for this call; then the real
// call's work stands and err_ replaces its result.
int FaultDisk::after(Call, int e) {
  if (!pendingAfter_) return e;
  pendingAfter_ = false;
  fired_ = true;
  return err_;
}

int FaultDisk::openWork() {
  if (int e = before(Call::openWork)) return e;
  return after(Call::openWork, real_.openWork());
}

int FaultDisk::lockWork(bool shared, bool wait) {
  if (int e = before(Call::lockWork)) return e;
  return after(Call::lockWork, real_.lockWork(shared, wait));
}

int FaultDisk::list(const std::string& folder,
                    bool (*keep)(std::string_view), Names* names) {
  if (int e = before(Call::list)) return e;
  return after(Call::list, real_.list(folder, keep, names));
}

// exists returns no errno, so after() is given 0, and only an armed fault turns the answer into
// unknown with *err set.
Exists FaultDisk::exists(const std::string& path, int* err, Entry* info) {
  if (int e = before(Call::exists)) {
    *err = e;
    return Exists::unknown;
  }
  Exists x = real_.exists(path, err, info);
  if (int e = after(Call::exists, 0)) {
    *err = e;
    return Exists::unknown;
  }
  return x;
}

// All real lookups are made first; each name then counts as one exists call in turn, so count_
// picks a name by its place, counting earlier exists calls too.
void FaultDisk::existsMany(const std::string& folder,
                           const std::vector<std::string>& names,
                           std::vector<Look>* out) {
  real_.existsMany(folder, names, out);
  for (Look& l : *out) {
    int e = before(Call::exists);
    if (e == 0) e = after(Call::exists, 0);
    if (e != 0) l = {Exists::unknown, e, Entry()};
  }
}

Exists FaultDisk::existsIn(Handle h, const std::string& name, int* err,
                           Entry* info) {
  if (int e = before(Call::exists)) {
    *err = e;
    return Exists::unknown;
  }
  Exists x = real_.existsIn(h, name, err, info);
  if (int e = after(Call::exists, 0)) {
    *err = e;
    return Exists::unknown;
  }
  return x;
}

int FaultDisk::makeDir(const std::string& path) {
  if (int e = before(Call::makeDir)) return e;
  return after(Call::makeDir, real_.makeDir(path));
}

// A fault reported after a successful open closes the descriptor and clears *h, so the caller gets
// a failure with nothing left open.
int FaultDisk::openRead(const std::string& path, bool nofollow, Handle* h) {
  if (int e = before(Call::openRead)) return e;
  int e = real_.openRead(path, nofollow, h);
  if (e == 0 && (e = after(Call::openRead, 0)) != 0) {
    real_.close(*h);
    *h = kNone;
  }
  return e;
}

int FaultDisk::openReadIn(Handle h, const std::string& name, bool nofollow,
                          Handle* f) {
  if (int e = before(Call::openRead)) return e;
  int e = real_.openReadIn(h, name, nofollow, f);
  if (e == 0 && (e = after(Call::openRead, 0)) != 0) {
    real_.close(*f);
    *f = kNone;
  }
  return e;
}

int FaultDisk::read(Handle h, char* p, std::size_t n, std::size_t* got) {
  if (int e = before(Call::read)) return e;
  return after(Call::read, real_.read(h, p, n, got));
}

int FaultDisk::readAt(Handle h, char* p, std::size_t n, std::uint64_t at,
                      std::size_t* got) {
  if (int e = before(Call::readAt)) return e;
  return after(Call::readAt, real_.readAt(h, p, n, at, got));
}

int FaultDisk::info(Handle h, Entry* e) {
  if (int err = before(Call::info)) return err;
  return after(Call::info, real_.info(h, e));
}

int FaultDisk::makeCopy(const std::string& from, Handle src,
                        std::uint64_t size, std::string_view head,
                        const std::string& folder, const std::string& fPath,
                        Pending* p) {
  // A fault before the real call makes no copy at all, so there is nothing to let go.
  if (int e = before(Call::makeCopy)) return e;
  int e = real_.makeCopy(from, src, size, head, folder, fPath, p);
  // a copy told as failed is let go, as a face lets go of its own
  if (e == 0 && (e = after(Call::makeCopy, 0)) != 0) real_.dropCopy(p);
  return e;
}

int FaultDisk::nameCopy(Pending* p, const std::string& path) {
  if (int e = before(Call::nameCopy)) return e;
  return after(Call::nameCopy, real_.nameCopy(p, path));
}

// As in openRead: a fault after success closes the folder and leaves kNone.
int FaultDisk::openFolder(const std::string& path, Handle* h) {
  if (int e = before(Call::openFolder)) return e;
  int e = real_.openFolder(path, h);
  if (e == 0 && (e = after(Call::openFolder, 0)) != 0) {
    real_.close(*h);
    *h = kNone;
  }
  return e;
}

int FaultDisk::moveStart(const std::string& from, Handle h,
                         const std::string& to, bool* linked) {
  if (int e = before(Call::moveStart)) return e;
  return after(Call::moveStart, real_.moveStart(from, h, to, linked));
}

int FaultDisk::moveEnd(const std::string& from, Handle h,
                       const std::string& to) {
  if (int e = before(Call::moveEnd)) return e;
  return after(Call::moveEnd, real_.moveEnd(from, h, to));
}

int FaultDisk::finishMove(const std::string& from, const std::string& to) {
  if (int e = before(Call::finishMove)) return e;
  return after(Call::finishMove, real_.finishMove(from, to));
}

int FaultDisk::flushAll() {
  if (int e = before(Call::flushAll)) return e;
  return after(Call::flushAll, real_.flushAll());
}

int FaultDisk::flush(Handle h) {
  if (int e = before(Call::flush)) return e;
  return after(Call::flush, real_.flush(h));
}

int FaultDisk::flushData(Handle h) {
  if (int e = before(Call::flushData)) return e;
  return after(Call::flushData, real_.flushData(h));
}

int FaultDisk::flushFolder(const std::string& path) {
  if (int e = before(Call::flushFolder)) return e;
  return after(Call::flushFolder, real_.flushFolder(path));
}

int FaultDisk::flushIn(Handle h, const std::string& name) {
  if (int e = before(Call::flushIn)) return e;
  return after(Call::flushIn, real_.flushIn(h, name));
}
