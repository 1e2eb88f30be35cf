#include "filing/filing.h"

#include <cstring>


namespace {

constexpr std::string_view kMakeFolder = "Make Folder: ";
constexpr std::string_view kCannotMakeFolder = "Cannot Make Folder: ";
constexpr std::string_view kCannotCheck = "Cannot Check: ";
constexpr std::string_view kCannotCopy = "Cannot Copy: ";
constexpr std::string_view kCannotFlush = "Cannot Flush: ";
constexpr std::string_view kCannotMove = "Cannot Move: ";
constexpr std::string_view kNotUsable = "not a usable name";

void copyFailed(std::string_view AslName, const std::string& fPath, int e) {
  fail(failText(kCannotCopy, std::string(AslName) + " -> " + fPath, e));
}

}  // namespace

Exists seen(const Batch& b, const std::string& path, int* err) {
  // copies are named inside a folder: a name of the working folder is none
  if (path.find('/') != std::string::npos && b.pending.count(path) != 0)
    return Exists::present;
  Entry info;
  return b.d.exists(path, err, &info);
}

namespace {

// No "/", "\\" or NUL byte in s.
bool clean(std::string_view s) {
  for (char c : {'/', '\\', '\0'})
    if (std::memchr(s.data(), c, s.size()) != nullptr) return false;
  return true;
}

}  // namespace

bool usable(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && clean(s);
}

bool mProc(const Message& m, const std::string& FileDate,
           const std::string& FolName, Batch* b, long* dep) {
  *dep = -1;
  // FileDate + ".eml" is never empty, "." or "..": only its bytes matter.
  // Such a copy can never be made, so the message is not held back for it:
  // it moves, and the copy missing from its folder is told.
  if (!usable(FolName) || !clean(FileDate)) {
    fail(failText(kCannotCopy,
                  std::string(m.fName) + " -> " + copyName(FolName, FileDate, 1),
                  kNotUsable));
    return true;
  }

  int e = 0;
  switch (seen(*b, FolName, &e)) {
    case Exists::unknown:
      fail(failText(kCannotCheck, FolName, e));
      return false;
    case Exists::absent:
      e = b->d.makeDir(FolName);
      b->changed = b->changed || e == 0;
      note(std::string(kMakeFolder) + shown(FolName) + "\n");
      if (e != 0 && e != EEXIST) {
        fail(failText(kCannotMakeFolder, FolName, e));
        return false;
      }
      break;
    case Exists::present:
      break;
  }

  long k = 0;
  std::string fPath;
  switch (findName(m, FileDate, FolName, b, dep, &k, &fPath)) {
    case Found::failed:
      return false;
    case Found::same:
      return true;
    case Found::free:
      break;
  }
  Copy c;
  c.AslName = m.fName;
  c.folLen = static_cast<unsigned short>(FolName.size());
  c.dateLen = static_cast<unsigned short>(FileDate.size());
  c.k = static_cast<int>(k);
  if ((e = b->d.makeCopy(m.path, m.fd, m.size, m.fHead, FolName, fPath,
                         &c.tmp)) != 0) {
    copyFailed(m.fName, fPath, e);
    return false;
  }
  const size_t at = b->copies.size();
  c.fPath = std::move(fPath);
  try {
    b->copies.push_back(std::move(c));
    b->pending.emplace(b->copies.back().fPath, at);
    madeCopy(m, FileDate, FolName, b, k, at, b->copies.back().tmp.h);
  } catch (...) {
    // Out of memory: the copy is not kept, and its message stays.
    if (b->copies.size() > at) {
      b->pending.erase(b->copies.back().fPath);
      b->d.dropCopy(&b->copies.back().tmp);
      b->copies.pop_back();
    } else {
      b->d.dropCopy(&c.tmp);
    }
    b->chains.byKey.erase(b->chains.key);
    throw;
  }
  *dep = static_cast<long>(at);
  b->bytes += static_cast<size_t>(m.size);
  return true;
}

bool mBackup(const Message& m, const std::string& folder, Batch* b, long* dep) {
  Copy c;
  c.AslName = m.fName;
  c.backup = true;
  c.fPath.assign(folder).append(1, '/').append(m.fName);
  c.folLen = static_cast<unsigned short>(folder.size());
  if (int e =
          b->d.makeCopy(m.path, m.fd, m.size, m.fHead, folder, c.fPath, &c.tmp);
      e != 0) {
    fail(failText(kCannotMove, std::string(m.fName) + " -> " + c.fPath, e));
    return false;
  }
  const size_t at = b->copies.size();
  try {
    b->copies.push_back(std::move(c));
    b->pending.emplace(b->copies.back().fPath, at);
  } catch (...) {
    if (b->copies.size() > at) {
      b->d.dropCopy(&b->copies.back().tmp);
      b->copies.pop_back();
    } else {
      b->d.dropCopy(&c.tmp);
    }
    throw;
  }
  *dep = static_cast<long>(at);
  b->bytes += static_cast<size_t>(m.size);
  return true;
}

int nameBackup(Batch* b, size_t i) {
  Copy& c = b->copies[i];
  if (c.tmp.h == kNone) return ECANCELED;  // its flush failed, and was told
  int e = b->d.nameCopy(&c.tmp, c.fPath);
  if (e == EEXIST && sameContent(b->d, std::string(c.AslName), c.fPath)) e = 0;
  if (e != 0)
    fail(failText(kCannotMove, std::string(c.AslName) + " -> " + c.fPath, e));
  c.named = e == 0;
  b->changed = b->changed || c.named;
  return e;
}

namespace {

// Makes the data of the batch's copies durable before any is named; false
// for a copy whose flush failed (told), and for all when one flush for the
// batch failed.
void flushCopies(Batch* b, std::vector<bool>* ok) {
  int e = 0;
  switch (b->d.kind()) {
    case FsKind::journal:
    case FsKind::overlay:
      e = b->d.flushAll();
      break;
    case FsKind::memory:
      break;
    case FsKind::device:
      e = b->d.flush(b->copies.back().tmp.h);
      break;
    case FsKind::other:
      for (size_t i = 0; i < b->copies.size(); ++i) {
        const Copy& c = b->copies[i];
        if (int ce = b->d.flushData(c.tmp.h); ce != 0) {
          (*ok)[i] = false;
          fail(failText(kCannotFlush, c.fPath, ce));
        }
      }
      break;
  }
  if (e != 0) {
    fail(failText(kCannotFlush, ".", e));
    ok->assign(ok->size(), false);
  }
}

// Where names are not kept in the order they were made, flushes the
// folders that received names (and, where the daemon flushes its device
// only for a file, one named copy), before any message relies on them. A
// copy whose folder could not be flushed is unmarked.
void flushNames(Batch* b) {
  const FsKind kind = b->d.kind();
  if (kind == FsKind::journal || kind == FsKind::memory) return;
  std::unordered_map<std::string_view, int> folders;  // folder -> errno
  Handle last = kNone;
  for (const Copy& c : b->copies) {
    if (!c.named) continue;
    std::string_view fol =
        std::string_view(c.fPath).substr(0, c.fPath.find('/'));
    if (folders.emplace(fol, 0).second) {
      int e = b->d.flushFolder(std::string(fol));
      if (e != 0) fail(failText(kCannotFlush, std::string(fol), e));
      folders[fol] = e;
    }
    last = c.tmp.h;
  }
  int e = 0;
  if (kind != FsKind::overlay && last != kNone && (e = b->d.flush(last)) != 0)
    fail(failText(kCannotFlush, ".", e));
  for (Copy& c : b->copies)
    if (c.named &&
        (e != 0 ||
         folders[std::string_view(c.fPath).substr(0, c.fPath.find('/'))] != 0))
      c.named = false;
}

}  // namespace

void commitCopies(Batch* b) {
  if (b->copies.empty()) return;
  std::vector<bool> ok(b->copies.size(), true);
  flushCopies(b, &ok);
  for (size_t i = 0; i < b->copies.size(); ++i) {
    Copy& c = b->copies[i];
    if (!ok[i] || c.backup) continue;
    int e = b->d.nameCopy(&c.tmp, c.fPath);
    // The name was taken since it was found free: by another program, or
    // by this batch under another letter case where the file system
    // ignores case. The same bytes there are the copy; else the next
    // number is tried.
    while (e == EEXIST) {
      int xe = 0;
      Entry info;
      if (b->d.exists(c.fPath, &xe, &info) == Exists::absent)
        break;  // a false report
      if (sameContent(b->d, std::string(c.AslName), c.fPath)) {
        e = -1;
        break;
      }
      const std::string fol = c.fPath.substr(0, c.folLen);
      const std::string date = c.fPath.substr(c.folLen + 1u, c.dateLen);
      c.fPath = copyName(fol, date, ++c.k);
      e = b->d.nameCopy(&c.tmp, c.fPath);
    }
    if (e <= 0) {
      c.named = true;
      b->changed = b->changed || e == 0;
    } else {
      copyFailed(c.AslName, c.fPath, e);
    }
  }
  // A backup copy whose data may not be on the drive is never named.
  for (size_t i = 0; i < b->copies.size(); ++i)
    if (!ok[i] && b->copies[i].backup) b->d.dropCopy(&b->copies[i].tmp);
  flushNames(b);
  for (Copy& c : b->copies)
    if (!c.backup) b->d.dropCopy(&c.tmp);
}
