#include "filing/filing.h"

#include <cstring>

#include "common/process.h"

namespace {

constexpr std::string_view kMakeFolder = "Make Folder: ";
constexpr std::string_view kCannotMakeFolder = "Cannot Make Folder: ";
constexpr std::string_view kCannotCheck = "Cannot Check: ";
constexpr std::string_view kCannotCopy = "Cannot Copy: ";
constexpr std::string_view kCannotFlush = "Cannot Flush: ";
constexpr std::string_view kCopy = "Copy: ";
constexpr std::string_view kNotUsable = "not a usable name";

void copyFailed(const std::string& AslName, const std::string& fPath, int e) {
  fail(failText(kCannotCopy, AslName + " -> " + fPath, e));
}

}  // namespace

Exists seen(const Batch& b, const std::string& path, int* err) {
  if (b.pending.count(path) != 0 || (b.dry && b.folders.count(path) != 0))
    return Exists::present;
  return exists(path, err);
}

namespace {

// No "/", "\\" or NUL byte in s.
bool clean(std::string_view s) {
  return std::memchr(s.data(), '/', s.size()) == nullptr &&
         std::memchr(s.data(), '\\', s.size()) == nullptr &&
         std::memchr(s.data(), '\0', s.size()) == nullptr;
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
                  m.fName + " -> " + copyName(FolName, FileDate, 1),
                  kNotUsable));
    return true;
  }

  int e = 0;
  switch (seen(*b, FolName, &e)) {
    case Exists::unknown:
      fail(failText(kCannotCheck, FolName, e));
      return false;
    case Exists::absent:
      // A dry run foretells what mkdir(2) would meet in the working folder.
      e = b->dry ? mayWrite(".") : makeDir(FolName);
      b->changed = b->changed || (!b->dry && e == 0);
      note(std::string(kMakeFolder) + shown(FolName) + "\n");
      if (e != 0 && e != EEXIST) {
        fail(failText(kCannotMakeFolder, FolName, e));
        return false;
      }
      if (b->dry) b->folders.insert(FolName);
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
  c.FolName = FolName;
  c.FileDate = FileDate;
  c.k = static_cast<int>(k);
  if (b->dry) {
    // a folder the dry run would make is one its user may write in
    if (b->folders.count(FolName) == 0 && (e = mayWrite(FolName)) != 0) {
      copyFailed(m.fName, fPath, e);
      return false;
    }
    note(std::string(kCopy) + shown(m.fName + " -> " + fPath) + "\n");
  } else {
    if ((e = openTmp(FolName, &c.tmp)) != 0) {
      copyFailed(m.fName, fPath, e);
      return false;
    }
    if ((e = copyAll(m.fd, m.size, m.fHead, c.tmp.fd)) != 0) {
      dropTmp(&c.tmp);
      copyFailed(m.fName, fPath, e);
      return false;
    }
  }
  const size_t at = b->copies.size();
  c.fPath = std::move(fPath);
  try {
    b->copies.push_back(std::move(c));
    b->pending.emplace(b->copies.back().fPath, at);
    madeCopy(m, FileDate, FolName, b, k, at, b->copies.back().tmp.fd);
  } catch (...) {
    // Out of memory: the copy is not kept, and its message stays.
    if (b->copies.size() > at) {
      b->pending.erase(b->copies.back().fPath);
      dropTmp(&b->copies.back().tmp);
      b->copies.pop_back();
    } else {
      dropTmp(&c.tmp);
    }
    b->chains.byKey.erase(b->chains.key);
    throw;
  }
  *dep = static_cast<long>(at);
  b->bytes += static_cast<size_t>(m.size);
  return true;
}

namespace {

// Makes the data of the batch's copies durable before any is named; false
// for a copy whose flush failed (told), and for all when one flush for the
// batch failed.
void flushCopies(int dirfd, Batch* b, std::vector<bool>* ok) {
  int e = 0;
  switch (Fs.kind) {
    case FsKind::journal:
    case FsKind::overlay:
      e = flushAll(dirfd);
      break;
    case FsKind::memory:
      break;
    case FsKind::device:
      e = flushFd(b->copies.back().tmp.fd);
      break;
    case FsKind::other:
      for (size_t i = 0; i < b->copies.size(); ++i) {
        const Copy& c = b->copies[i];
        if (int ce = flushData(c.tmp.fd); ce != 0) {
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
  if (Fs.kind == FsKind::journal || Fs.kind == FsKind::memory) return;
  std::unordered_map<std::string_view, int> folders;  // folder -> errno
  int last = -1;
  for (const Copy& c : b->copies) {
    if (!c.named) continue;
    std::string_view fol =
        std::string_view(c.fPath).substr(0, c.fPath.find('/'));
    if (folders.emplace(fol, 0).second) {
      int fd;
      int e = openDir(std::string(fol), &fd);
      if (e == 0) {
        e = flushFd(fd);
        closeFd(fd);
      }
      if (e != 0) fail(failText(kCannotFlush, std::string(fol), e));
      folders[fol] = e;
    }
    last = c.tmp.fd;
  }
  int e = 0;
  if (Fs.kind != FsKind::overlay && last >= 0 && (e = flushFd(last)) != 0)
    fail(failText(kCannotFlush, ".", e));
  for (Copy& c : b->copies)
    if (c.named &&
        (e != 0 ||
         folders[std::string_view(c.fPath).substr(0, c.fPath.find('/'))] != 0))
      c.named = false;
}

}  // namespace

void commitCopies(int dirfd, Batch* b) {
  if (b->dry) {
    for (Copy& c : b->copies) c.named = true;
    return;
  }
  if (b->copies.empty()) return;
  std::vector<bool> ok(b->copies.size(), true);
  flushCopies(dirfd, b, &ok);
  for (size_t i = 0; i < b->copies.size(); ++i) {
    Copy& c = b->copies[i];
    if (!ok[i]) continue;
    int e = linkTmp(&c.tmp, c.fPath);
    // The name was taken since it was found free: by another program, or
    // by this batch under another letter case where the file system
    // ignores case. The same bytes there are the copy; else the next
    // number is tried.
    while (e == EEXIST) {
      int xe = 0;
      if (exists(c.fPath, &xe) == Exists::absent) break;  // a false report
      if (sameContent(c.AslName, c.fPath)) {
        e = -1;
        break;
      }
      c.fPath = copyName(c.FolName, c.FileDate, ++c.k);
      e = linkTmp(&c.tmp, c.fPath);
    }
    if (e <= 0) {
      c.named = true;
      b->changed = b->changed || e == 0;
    } else {
      copyFailed(c.AslName, c.fPath, e);
    }
  }
  flushNames(b);
  for (Copy& c : b->copies) dropTmp(&c.tmp);
}
