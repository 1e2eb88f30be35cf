#include "filing/filing.h"

#include <cstring>

namespace {

constexpr std::string_view kMakeFolder = "Make Folder: ";
constexpr std::string_view kCannotMakeFolder = "Cannot Make Folder: ";
constexpr std::string_view kCannotCheck = "Cannot Check: ";
constexpr std::string_view kCannotCopy = "Cannot Copy: ";
constexpr std::string_view kCannotFlush = "Cannot Flush: ";
constexpr std::string_view kCopy = "Copy: ";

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
  for (char c : s)
    if (c == '/' || c == '\\' || c == '\0') return false;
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
  if (!usable(FolName) || !clean(FileDate)) return true;

  int e = 0;
  switch (seen(*b, FolName, &e)) {
    case Exists::unknown:
      fail(failText(kCannotCheck, FolName, e));
      return false;
    case Exists::absent:
      e = b->dry ? 0 : makeDir(FolName);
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
  if (b->dry) {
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

void commitCopies(int dirfd, Batch* b) {
  if (!b->dry && !b->copies.empty()) {
    int e = flushAll(dirfd);
    if (e != 0) fail(failText(kCannotFlush, ".", e));
    for (Copy& c : b->copies) {
      if (e == 0) {
        int le = linkTmp(c.tmp, c.fPath);
        if (le == 0)
          c.named = true;
        else
          copyFailed(c.AslName, c.fPath, le);
      }
      dropTmp(&c.tmp);
    }
  }
  if (b->dry)
    for (Copy& c : b->copies) c.named = true;
}
