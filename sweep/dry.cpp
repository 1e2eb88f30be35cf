/*
 * Lets a run change nothing while acting as if it did. Reads pass through to the wrapped face, and
 * a change that makes or removes a name is answered by whether the wrapped face allows writing to
 * the folder involved. Folders it would make are kept in folders_, and each copy name it would
 * give is mapped in copies_ to its source message, so later existence tests and opens meet them as
 * a real run would. Folders opened are kept by handle so names given relative to a handle resolve
 * to paths.
 */
#include "sweep/dry.h"

#include "common/names.h"
#include "common/process.h"

namespace {

constexpr std::string_view kCopy = "Copy: ";
constexpr std::string_view kMove = "Move: ";
constexpr std::string_view kCannotWrite = "Cannot Write: ";

}  // namespace

void DryDisk::tell(const std::string& line) {
  if (tally != nullptr) tally->clearStatus();
  const int e = writeOut(line);
  // Only the first failed write is told; later failing lines return quietly, so a closed output
  // gives one failure rather than one per line.
  if (e == 0 || outFailed_) return;
  outFailed_ = true;
  const std::string why = failText(kCannotWrite, "standard output", e);
  if (tally != nullptr)
    tally->fail(why);
  else
    note(why);
}

std::string DryDisk::folderOf(Handle h) const {
  auto o = opened_.find(h);
  return o == opened_.end() ? std::string() : o->second;
}

Exists DryDisk::exists(const std::string& path, int* err, Entry* info) {
  if (folders_.count(path) != 0) {
    *info = Entry();
    info->folder = true;
    return Exists::present;
  }
  if (auto c = copies_.find(path); c != copies_.end()) {
    // the message it stands for, still in the working folder
    if (real_.exists(c->second, err, info) == Exists::present)
      return Exists::present;
    *info = Entry();
    // A copy name stays present even when its message is no longer found, with an empty entry, so
    // the run still finds the name taken.
    return Exists::present;
  }
  return real_.exists(path, err, info);
}

void DryDisk::existsMany(const std::string& folder,
                         const std::vector<std::string>& names,
                         std::vector<Look>* out) {
  real_.existsMany(folder, names, out);
  if (copies_.empty()) return;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string path = folder + "/" + names[i];
    if (copies_.count(path) != 0) {
      Look& l = (*out)[i];
      l.what = exists(path, &l.err, &l.info);
    }
  }
}

Exists DryDisk::existsIn(Handle h, const std::string& name, int* err,
                         Entry* info) {
  return exists(folderOf(h) + "/" + name, err, info);
}

// A change of a name needs rights in the folder that holds it.
int DryDisk::makeDir(const std::string& path) {
  int e = real_.mayWrite(parentOf(path));
  // Recorded only when the parent is writable, so a refused folder is not met later as made.
  if (e == 0) folders_.insert(path);
  return e;
}

int DryDisk::removeName(const std::string& path) {
  return real_.mayWrite(parentOf(path));
}

int DryDisk::openRead(const std::string& path, bool nofollow, Handle* h) {
  if (auto c = copies_.find(path); c != copies_.end())
    return real_.openRead(c->second, false, h);
  return real_.openRead(path, nofollow, h);
}

int DryDisk::openReadIn(Handle h, const std::string& name, bool nofollow,
                        Handle* f) {
  return openRead(folderOf(h) + "/" + name, nofollow, f);
}

void DryDisk::close(Handle h) {
  if (auto o = opened_.find(h); o != opened_.end()) {
    opened_.erase(o);
    // Handles of -2 and below, given out by openFolder for folders made only in effect, have no
    // real descriptor to close.
    if (h <= -2) return;  // a folder of its own
  }
  real_.close(h);
}

int DryDisk::makeCopy(const std::string& from, Handle, std::uint64_t,
                      std::string_view, const std::string& folder,
                      const std::string& fPath, Pending* p) {
  // A folder made only in effect had its parent's rights checked by makeDir, so the real face is
  // not asked.
  if (folders_.count(folder) == 0) {
    // The real face never makes a copy through a symbolic link.
    Entry info;
    int e = 0;
    if (real_.exists(folder, &e, &info) == Exists::present && info.link)
      return ENOTDIR;
    if ((e = real_.mayWrite(folder)) != 0) return e;
  }
  // The pending handle is the message opened again, so a copy name later reads as the message's
  // bytes.
  if (int e = real_.openRead(from, false, &p->h); e != 0) return e;
  p->hidden = from;
  tell(std::string(kCopy) + shown(from + " -> " + fPath) + "\n");
  return 0;
}

int DryDisk::nameCopy(Pending* p, const std::string& path) {
  copies_[path] = p->hidden;
  return 0;
}

void DryDisk::dropCopy(Pending* p) {
  real_.close(p->h);
  p->h = kNone;
  p->hidden.clear();
}

int DryDisk::openFolder(const std::string& path, Handle* h) {
  if (folders_.count(path) != 0) {
    *h = nextOwn_--;
  } else if (int e = real_.openFolder(path, h); e != 0) {
    return e;
  }
  opened_[*h] = path;
  return 0;
}

int DryDisk::mayMove(const std::string& folder) {
  // The working folder loses the name and the target gains it, so both must be writable unless the
  // target exists only in effect.
  int e = real_.mayWrite(".");
  if (e == 0 && folders_.count(folder) == 0) e = real_.mayWrite(folder);
  return e;
}

void DryDisk::willMove(const std::string& from, const std::string& folder,
                       const std::string& to) {
  // a move foretold to fail is told when the run would tell it
  if (mayMove(folder) == 0)
    tell(std::string(kMove) + shown(from + " -> " + folder + "/" + to) + "\n");
}

int DryDisk::moveStart(const std::string&, Handle h, const std::string&,
                       bool* linked) {
  *linked = false;
  return mayMove(folderOf(h));
}

int DryDisk::finishMove(const std::string& from, const std::string& to) {
  int e = real_.mayWrite(parentOf(from));
  if (e == 0) tell(std::string(kMove) + shown(from + " -> " + to) + "\n");
  return e;
}
