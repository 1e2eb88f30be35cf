// The Win32 face of Disk. Paths reach Windows only through winPath(), so
// every one is checked for what Windows cannot hold and converted to UTF-16
// in one place; errors become errno values only through errnoOfWin().
#include "common/win/disk_win.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>

#include "common/names.h"
#include "common/win/winname.h"

namespace {

struct WinError {
  DWORD win;
  int err;
};

// Windows' codes as the errno values a run tells on Linux for the same
// cause, so that notes read the same.
constexpr WinError kWinErrors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_DELETE_PENDING, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_NETWORK_ACCESS_DENIED, EACCES},
    {ERROR_PRIVILEGE_NOT_HELD, EPERM},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_INVALID_NAME, EINVAL},
    {ERROR_BAD_PATHNAME, EINVAL},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_NOT_ENOUGH_QUOTA, ENOMEM},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_NOT_READY, EIO},
    {ERROR_CRC, EIO},
    {ERROR_SECTOR_NOT_FOUND, EIO},
    {ERROR_READ_FAULT, EIO},
    {ERROR_WRITE_FAULT, EIO},
    {ERROR_GEN_FAILURE, EIO},
    {ERROR_IO_DEVICE, EIO},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_NOT_SUPPORTED, EOPNOTSUPP},
    {ERROR_INVALID_FUNCTION, EOPNOTSUPP},
    {ERROR_CALL_NOT_IMPLEMENTED, ENOSYS},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {ERROR_CANNOT_MAKE, EACCES},
    {ERROR_FILE_TOO_LARGE, EFBIG},
};

int lastErr() { return errnoOfWin(GetLastError()); }

const wchar_t* w(const std::wstring& s) { return s.c_str(); }

// The working folder as Win32 has it, for the long form of a path.
std::wstring workFolder() {
  std::wstring cwd(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    if (n == 0) return {};
    if (n < cwd.size()) {
      cwd.resize(n);
      return cwd;
    }
    cwd.resize(n);
  }
}

// Below this many characters a path needs no long form: CreateDirectoryW
// keeps 12 of MAX_PATH for an 8.3 name.
constexpr size_t kShortPath = MAX_PATH - 12;

// The '\' form of the components of path, "." dropped and ".." taking
// the one before it away (the \\?\ form takes both literally).
std::string components(const std::string& path) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t slash = path.find('/', at);
    std::string_view c = std::string_view(path).substr(
        at, slash == std::string::npos ? std::string::npos : slash - at);
    const size_t last = out.rfind('\\');
    const std::string_view prev =
        std::string_view(out).substr(last == std::string::npos ? 0 : last + 1);
    if (c == ".." && !out.empty() && prev != "..") {
      out.erase(last == std::string::npos ? 0 : last);
    } else if (c != ".") {
      if (!out.empty()) out += '\\';
      out += c;
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out.empty() ? "." : out;
}

// What a folder opened by openFolder is, for the calls given its handle.
struct Folder {
  std::string path;
};

// Whether the entry open as h (opened with FILE_FLAG_OPEN_REPARSE_POINT)
// is a symbolic link or a junction. Other reparse points (files kept in
// the cloud, deduplicated ones) are the files they stand for.
bool isLink(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO t;
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t)) {
    BY_HANDLE_FILE_INFORMATION fi;
    return GetFileInformationByHandle(h, &fi) &&
           (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  }
  return (t.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (t.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
          t.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

// A file time in nanoseconds, for telling a changed file from its former
// self (only the difference matters).
std::int64_t ticks(FILETIME t) {
  return static_cast<std::int64_t>(std::uint64_t{t.dwHighDateTime} << 32 |
                                   t.dwLowDateTime) *
         100;
}

// The entry at the open handle h.
int entryOf(HANDLE h, Entry* e) {
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(h, &fi)) return lastErr();
  e->folder = fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  e->regular =
      !e->folder &&
      (!(fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !isLink(h)) &&
      GetFileType(h) == FILE_TYPE_DISK;
  e->size = std::uint64_t{fi.nFileSizeHigh} << 32 | fi.nFileSizeLow;
  e->dev = fi.dwVolumeSerialNumber;
  e->ino = std::uint64_t{fi.nFileIndexHigh} << 32 | fi.nFileIndexLow;
  e->mtime = ticks(fi.ftLastWriteTime);
  return 0;
}

// Opens the entry at p to learn what it is, never following a link.
HANDLE openMeta(const std::wstring& p) {
  return CreateFileW(w(p), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

// isLink of the entry at p; false when it cannot be opened.
bool isLinkAt(const std::wstring& p) {
  HANDLE h = openMeta(p);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool link = isLink(h);
  CloseHandle(h);
  return link;
}

// Whether the Win32 path p is a folder, and 0, or the errno.
int isFolder(const std::wstring& p, bool* folder) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(w(p), GetFileExInfoStandard, &a)) return lastErr();
  *folder = a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  return 0;
}

// A name not found, as Linux tells it: ENOTDIR when a component before the
// last is a file, ENOENT otherwise.
int notFound(const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::wstring p;
    bool folder = true;
    if (winPath(path.substr(0, slash), &p) == 0 && isFolder(p, &folder) == 0 &&
        !folder)
      return ENOTDIR;
  }
  return ENOENT;
}

// The errno of the failed call on path, ENOENT told apart from ENOTDIR.
int failedOn(const std::string& path) {
  const DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
    return notFound(path);
  return errnoOfWin(e);
}

// Up to n bytes from h's current offset, as many reads as it takes.
int readSome(HANDLE h, char* p, std::size_t n, std::size_t* got) {
  *got = 0;
  while (*got < n) {
    const DWORD want =
        static_cast<DWORD>(std::min<std::size_t>(n - *got, 1u << 30));
    DWORD r = 0;
    if (!ReadFile(h, p + *got, want, &r, nullptr)) {
      const DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      Entry info;
      if (entryOf(h, &info) == 0 && info.folder) return EISDIR;
      return errnoOfWin(e);
    }
    if (r == 0) break;
    *got += r;
  }
  return 0;
}

class WinDisk final : public Disk {
 public:
  ~WinDisk() override {
    if (lock_ != INVALID_HANDLE_VALUE) CloseHandle(lock_);
  }
  int openWork() override;
  int lockWork(bool shared, bool wait) override;
  void endWork() override {
    if (lock_ != INVALID_HANDLE_VALUE) CloseHandle(lock_);
    lock_ = INVALID_HANDLE_VALUE;
  }
  FsKind kind() override;
  std::size_t batchLimit() override { return 256; }
  std::string today() override;
  void beginCopies() override;
  void endCopies() override;

  int list(const std::string& folder, bool (*keep)(std::string_view),
           Names* names) override;
  Exists exists(const std::string& path, int* err, Entry* info) override;
  void existsMany(const std::string& folder,
                  const std::vector<std::string>& names,
                  std::vector<Look>* out) override;
  Exists existsIn(Handle h, const std::string& name, int* err,
                  Entry* info) override {
    return exists(folderOf(h) + "/" + name, err, info);
  }
  int makeDir(const std::string& path) override;
  int removeName(const std::string& path) override;
  bool sameEntry(const std::string& a, const std::string& b) override;
  int mayWrite(const std::string& folder) override;

  int openRead(const std::string& path, bool nofollow, Handle* h) override;
  int openReadIn(Handle h, const std::string& name, bool nofollow,
                 Handle* f) override {
    return openRead(folderOf(h) + "/" + name, nofollow, f);
  }
  int read(Handle h, char* p, std::size_t n, std::size_t* got) override;
  int readAt(Handle h, char* p, std::size_t n, std::uint64_t at,
             std::size_t* got) override;
  int info(Handle h, Entry* e) override;
  void close(Handle h) override;

  int makeCopy(const std::string& from, Handle src, std::uint64_t size,
               std::string_view head, const std::string& folder,
               const std::string& fPath, Pending* p) override;
  int nameCopy(Pending* p, const std::string& path) override;
  void dropCopy(Pending* p) override;

  int openFolder(const std::string& path, Handle* h) override;
  void willMove(const std::string&, const std::string&,
                const std::string&) override {}
  // MoveFileExW stays the move on every Windows file system: nothing here
  // shows the system's own drivers part a rename.
  bool movesByCopy() override { return false; }
  int moveStart(const std::string& from, Handle h, const std::string& to,
                bool* linked) override;
  int moveEnd(const std::string& from, Handle h,
              const std::string& to) override;

  // This face never moves by a link, but another system's run on the same
  // drive may have left one cut short: the working name goes.
  int finishMove(const std::string& from, const std::string&) override {
    return removeName(from);
  }
  int flushAll() override;
  int flush(Handle h) override;
  int flushData(Handle h) override { return flush(h); }
  int flushFolder(const std::string& path) override;
  int flushIn(Handle h, const std::string& name) override;

 private:
  // The path of a folder opened by openFolder; empty for another handle.
  std::string folderOf(Handle h) const {
    auto it = folders_.find(h);
    return it == folders_.end() ? std::string() : it->second.path;
  }
  // Flushes the entry at path: a file's data and size, or a folder's names.
  int flushPath(const std::string& path);
  // The folder of hidden copies, made (hidden) when absent.
  int tmpDir();

  HANDLE lock_ = INVALID_HANDLE_VALUE;
  std::map<Handle, Folder> folders_;
  // What this run changed since the last flushAll: the folders whose names
  // it made or removed, and the copies it named.
  std::set<std::string> changed_;
  std::mt19937_64 random_{std::random_device()()};
};

HANDLE asWin(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle asHandle(HANDLE h) { return reinterpret_cast<Handle>(h); }

int WinDisk::openWork() {
  // The working folder is the process's own; a removed one lists nothing.
  const DWORD a = GetFileAttributesW(L".");
  if (a == INVALID_FILE_ATTRIBUTES) return lastErr();
  return (a & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ENOTDIR;
}

int WinDisk::lockWork(bool shared, bool wait) {
  std::wstring p;
  if (int e = winPath(kLockName, &p); e != 0) return e;
  for (;;) {
    // Opened by every run, removed when the last one that has it open
    // closes it (an ended or killed run alike), so the folder is left as
    // it was.
    HANDLE h =
        CreateFileW(w(p), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      WIN32_FILE_ATTRIBUTE_DATA a;
      const bool there =
          GetFileAttributesExW(w(p), GetFileExInfoStandard, &a) ||
          GetLastError() != ERROR_FILE_NOT_FOUND;
      if (e == ERROR_ACCESS_DENIED && there) {
        // A lock file that is going: its last holder is still running.
        if (!wait) return EWOULDBLOCK;
        Sleep(50);
        continue;
      }
      // A run that changes nothing may read a folder it cannot write in.
      if (shared) return 0;
      return errnoOfWin(e);
    }
    OVERLAPPED ov{};
    const DWORD how = (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK) |
                      (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(h, how, 0, 1, 0, &ov)) {
      lock_ = h;
      return 0;
    }
    const DWORD e = GetLastError();
    CloseHandle(h);
    return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? EWOULDBLOCK
                                                              : errnoOfWin(e);
  }
}

// Windows has no flush of a whole file system for a user (a volume's
// handle needs an administrator), and NTFS keeps names in its journal but
// a FAT or exFAT stick, a share, keep them in no known order: so each copy
// is flushed with FlushFileBuffers before it is named, and the folders'
// names before a message moves, as for every other file system.
FsKind WinDisk::kind() { return FsKind::other; }

std::string WinDisk::today() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char day[16];
  std::snprintf(day, sizeof day, "%04u-%02u-%02u", unsigned{t.wYear},
                unsigned{t.wMonth}, unsigned{t.wDay});
  return day;
}

int WinDisk::tmpDir() {
  std::wstring p;
  if (int e = winPath(kTmpDir, &p); e != 0) return e;
  if (CreateDirectoryW(w(p), nullptr)) {
    SetFileAttributesW(w(p), FILE_ATTRIBUTE_HIDDEN);
    return 0;
  }
  bool folder = false;
  if (GetLastError() == ERROR_ALREADY_EXISTS && isFolder(p, &folder) == 0)
    return folder ? 0 : ENOTDIR;
  return lastErr();
}

void WinDisk::beginCopies() {
  Names left;
  if (list(kTmpDir, isHiddenCopyName, &left) != 0) return;
  for (size_t i = 0; i < left.size(); ++i)
    removeName(std::string(kTmpDir) + "/" + std::string(left[i]));
}

void WinDisk::endCopies() {
  std::wstring p;
  if (winPath(kTmpDir, &p) != 0) return;
  if (RemoveDirectoryW(w(p)) || GetLastError() != ERROR_DIR_NOT_EMPTY) return;
  beginCopies();
  RemoveDirectoryW(w(p));
}

int WinDisk::list(const std::string& folder, bool (*keep)(std::string_view),
                  Names* names) {
  std::wstring p;
  if (int e = winPath(folder, &p); e != 0) return e;
  p += L"\\*";
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileExW(w(p), FindExInfoBasic, &fd, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (f == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return 0;  // not even "." (a drive's root)
    bool isDir = true;
    std::wstring q;
    if (e == ERROR_DIRECTORY ||
        (winPath(folder, &q) == 0 && isFolder(q, &isDir) == 0 && !isDir))
      return ENOTDIR;
    SetLastError(e);
    return failedOn(folder);
  }
  int e = 0;
  do {
    const std::string n = toUtf8(reinterpret_cast<const char16_t*>(
        static_cast<const wchar_t*>(fd.cFileName)));
    if (n != "." && n != ".." && keep(n)) names->add(n);
  } while (FindNextFileW(f, &fd));
  if (GetLastError() != ERROR_NO_MORE_FILES) e = lastErr();
  FindClose(f);
  return e;
}

Exists WinDisk::exists(const std::string& path, int* err, Entry* info) {
  *info = Entry();
  std::wstring p;
  if (int e = winPath(path, &p); e != 0) {
    // A name Windows cannot hold is never there: it is absent, and making
    // it is refused, as Linux meets it on FAT or exFAT.
    *err = e == EINVAL ? ENOENT : e;
    return e == EINVAL ? Exists::absent : Exists::unknown;
  }
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(w(p), GetFileExInfoStandard, &a)) {
    *err = failedOn(path);
    return *err == ENOENT ? Exists::absent : Exists::unknown;
  }
  info->folder = a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  info->regular =
      !info->folder && !(a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  info->size = std::uint64_t{a.nFileSizeHigh} << 32 | a.nFileSizeLow;
  info->mtime = ticks(a.ftLastWriteTime);
  // The identity needs an open handle; an entry that cannot be opened
  // (in use without sharing) is present all the same, of unknown identity.
  HANDLE h = openMeta(p);
  if (h != INVALID_HANDLE_VALUE) {
    entryOf(h, info);
    CloseHandle(h);
  }
  return Exists::present;
}

void WinDisk::existsMany(const std::string& folder,
                         const std::vector<std::string>& names,
                         std::vector<Look>* out) {
  out->assign(names.size(), Look());
  for (size_t i = 0; i < names.size(); ++i) {
    Look& l = (*out)[i];
    l.what = exists(folder + "/" + names[i], &l.err, &l.info);
  }
}

int WinDisk::makeDir(const std::string& path) {
  std::wstring p;
  if (int e = winPath(path, &p); e != 0) return e;
  if (!CreateDirectoryW(w(p), nullptr)) return failedOn(path);
  changed_.insert(parentOf(path));
  return 0;
}

int WinDisk::removeName(const std::string& path) {
  std::wstring p;
  if (int e = winPath(path, &p); e != 0) return e;
  if (DeleteFileW(w(p))) {
    changed_.insert(parentOf(path));
    return 0;
  }
  int e = failedOn(path);
  bool folder = false;
  if (e == EACCES && isFolder(p, &folder) == 0 && folder) return EISDIR;
  return e;
}

bool WinDisk::sameEntry(const std::string& a, const std::string& b) {
  std::wstring pa, pb;
  if (winPath(a, &pa) != 0 || winPath(b, &pb) != 0) return false;
  Entry ea, eb;
  HANDLE ha = openMeta(pa);
  if (ha == INVALID_HANDLE_VALUE) return false;
  HANDLE hb = openMeta(pb);
  bool same = hb != INVALID_HANDLE_VALUE && entryOf(ha, &ea) == 0 &&
              entryOf(hb, &eb) == 0 && ea.dev == eb.dev && ea.ino == eb.ino;
  CloseHandle(ha);
  if (hb != INVALID_HANDLE_VALUE) CloseHandle(hb);
  return same;
}

int WinDisk::mayWrite(const std::string& folder) {
  std::wstring p;
  if (int e = winPath(folder, &p); e != 0) return e;
  return mayWriteWin(p);
}

int WinDisk::openRead(const std::string& path, bool nofollow, Handle* h) {
  *h = kNone;
  std::wstring p;
  if (int e = winPath(path, &p); e != 0) return e;
  // A folder opens too (its reads fail with EISDIR, as on Linux).
  HANDLE f = CreateFileW(w(p), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS |
                             (nofollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return failedOn(path);
  BY_HANDLE_FILE_INFORMATION fi;
  if (nofollow && GetFileInformationByHandle(f, &fi) &&
      (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(f);
    if (isLinkAt(p)) return ELOOP;
    // Any other reparse point is opened as itself, its data and all.
    f = CreateFileW(w(p), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                    nullptr);
    if (f == INVALID_HANDLE_VALUE) return failedOn(path);
  }
  *h = asHandle(f);
  return 0;
}

int WinDisk::read(Handle h, char* p, std::size_t n, std::size_t* got) {
  return readSome(asWin(h), p, n, got);
}

int WinDisk::readAt(Handle h, char* p, std::size_t n, std::uint64_t at,
                    std::size_t* got) {
  // A read at an offset moves the file's own offset: it is put back.
  LARGE_INTEGER zero{}, was{};
  if (!SetFilePointerEx(asWin(h), zero, &was, FILE_CURRENT)) return lastErr();
  *got = 0;
  int e = 0;
  while (*got < n) {
    OVERLAPPED ov{};
    const std::uint64_t off = at + *got;
    ov.Offset = static_cast<DWORD>(off);
    ov.OffsetHigh = static_cast<DWORD>(off >> 32);
    const DWORD want =
        static_cast<DWORD>(std::min<std::size_t>(n - *got, 1u << 30));
    DWORD r = 0;
    if (!ReadFile(asWin(h), p + *got, want, &r, &ov)) {
      const DWORD w = GetLastError();
      if (w == ERROR_HANDLE_EOF) break;
      Entry info;
      e = entryOf(asWin(h), &info) == 0 && info.folder ? EISDIR : errnoOfWin(w);
      break;
    }
    if (r == 0) break;
    *got += r;
  }
  SetFilePointerEx(asWin(h), was, nullptr, FILE_BEGIN);
  return e;
}

int WinDisk::info(Handle h, Entry* e) {
  *e = Entry();
  return entryOf(asWin(h), e);
}

void WinDisk::close(Handle h) {
  if (h == kNone) return;
  folders_.erase(h);
  CloseHandle(asWin(h));
}

int WinDisk::makeCopy(const std::string&, Handle src, std::uint64_t size,
                      std::string_view head, const std::string& folder,
                      const std::string& fPath, Pending* p) {
  *p = Pending();
  // Neither the folder nor the name may be one Windows cannot hold: the
  // copy is never begun.
  if (int e = winPathError(folder); e != 0) return e;
  if (int e = winPathError(fPath); e != 0) return e;
  if (int e = tmpDir(); e != 0) return e;
  HANDLE f = INVALID_HANDLE_VALUE;
  std::string hidden;
  std::wstring hp;
  int e = EEXIST;
  for (int tries = 0; tries < 100 && e == EEXIST; ++tries) {
    hidden = std::string(kTmpDir) + "/" + hiddenCopyName(random_());
    if (e = winPath(hidden, &hp); e != 0) return e;
    // Shared for deleting, so that it can be named while it is open.
    f = CreateFileW(w(hp), GENERIC_READ | GENERIC_WRITE | DELETE,
                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_HIDDEN, nullptr);
    e = f == INVALID_HANDLE_VALUE ? lastErr() : 0;
  }
  if (e != 0) return e;
  p->h = asHandle(f);
  p->hidden = hidden;

  char piece[64 << 10];
  std::uint64_t at = 0;
  while (e == 0 && at < size) {
    std::string_view bytes;
    if (at < head.size()) {
      bytes = head.substr(at, static_cast<size_t>(std::min<std::uint64_t>(
                                  size - at, head.size() - at)));
    } else {
      std::size_t got = 0;
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(sizeof piece, size - at));
      if (e = readAt(src, piece, want, at, &got); e != 0) break;
      if (got == 0) {
        e = ENODATA;  // the message shrank while it was filed
        break;
      }
      bytes = {piece, got};
    }
    DWORD wrote = 0;
    if (!WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote,
                   nullptr)) {
      e = lastErr();
      break;
    }
    at += wrote;
  }
  if (e != 0) dropCopy(p);
  return e;
}

int WinDisk::nameCopy(Pending* p, const std::string& path) {
  if (int e = winPathError(path); e != 0) return e;
  if (p->h == kNone || p->hidden.empty()) return EINVAL;
  std::wstring from, to;
  if (int e = winPath(p->hidden, &from); e != 0) return e;
  if (int e = winPath(path, &to); e != 0) return e;
  // It shows once it has its name. The attribute goes first: NTFS's
  // journal keeps the two changes in order, and FAT keeps attributes in
  // the very folder entry the name is written with.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(asWin(p->h), FileBasicInfo, &basic,
                                  sizeof basic))
    return lastErr();
  // No MOVEFILE_REPLACE_EXISTING: a name that stands is never replaced.
  if (!MoveFileExW(w(from), w(to), MOVEFILE_WRITE_THROUGH)) {
    const int e = failedOn(path);
    basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
    SetFileInformationByHandle(asWin(p->h), FileBasicInfo, &basic,
                               sizeof basic);
    return e;
  }
  p->hidden.clear();
  changed_.insert(parentOf(path));
  changed_.insert(path);
  return 0;
}

void WinDisk::dropCopy(Pending* p) {
  if (p->h != kNone) CloseHandle(asWin(p->h));
  p->h = kNone;
  if (!p->hidden.empty()) {
    std::wstring hp;
    if (winPath(p->hidden, &hp) == 0) DeleteFileW(w(hp));
  }
  p->hidden.clear();
}

int WinDisk::openFolder(const std::string& path, Handle* h) {
  *h = kNone;
  std::wstring p;
  if (int e = winPath(path, &p); e != 0) return e;
  HANDLE f = CreateFileW(
      w(p), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (f == INVALID_HANDLE_VALUE) return failedOn(path);
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(f, &fi) ||
      !(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || isLink(f)) {
    CloseHandle(f);
    return ENOTDIR;  // a file, or a link to a folder: never followed
  }
  *h = asHandle(f);
  folders_[*h] = Folder{path};
  return 0;
}

int WinDisk::moveStart(const std::string& from, Handle h, const std::string& to,
                       bool* linked) {
  *linked = false;
  const std::string folder = folderOf(h);
  if (folder.empty()) return EBADF;
  const std::string dest = folder + "/" + to;
  std::wstring pf, pt;
  if (int e = winPath(from, &pf); e != 0) return e;
  if (int e = winPath(dest, &pt); e != 0) return e;
  // One step: a rename on one volume is whole or not at all, and without
  // MOVEFILE_REPLACE_EXISTING it never replaces.
  if (!MoveFileExW(w(pf), w(pt), MOVEFILE_WRITE_THROUGH)) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return failedOn(from);
    return failedOn(dest);
  }
  changed_.insert(parentOf(from));
  changed_.insert(folder);
  return 0;
}

int WinDisk::moveEnd(const std::string& from, Handle h, const std::string& to) {
  // The second step of a move made in two (moveStart here makes it in
  // one): the message's own name goes, or, when it cannot, the name in
  // the folder, so that the message is in one place.
  int e = removeName(from);
  if (e != 0 && !folderOf(h).empty()) removeName(folderOf(h) + "/" + to);
  return e;
}

int WinDisk::flushPath(const std::string& path) {
  std::wstring p;
  if (int e = winPath(path, &p); e != 0) return e;
  HANDLE f = CreateFileW(
      w(p), GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (f == INVALID_HANDLE_VALUE) return failedOn(path);
  int e = FlushFileBuffers(f) ? 0 : lastErr();
  CloseHandle(f);
  return e;
}

int WinDisk::flushAll() {
  // No flush of the volume without an administrator: what this run made,
  // named, moved or removed since the last one is flushed one by one.
  int first = 0;
  for (const std::string& path : changed_) {
    int e = flushPath(path);
    if (e == ENOENT) continue;  // a name this run gave and took again
    if (first == 0) first = e;
  }
  changed_.clear();
  return first;
}

int WinDisk::flush(Handle h) {
  const std::string folder = folderOf(h);
  if (!folder.empty()) return flushPath(folder);  // opened for reading only
  return FlushFileBuffers(asWin(h)) ? 0 : lastErr();
}

int WinDisk::flushFolder(const std::string& path) { return flushPath(path); }

int WinDisk::flushIn(Handle h, const std::string& name) {
  const std::string folder = folderOf(h);
  if (folder.empty()) return EBADF;
  return flushPath(name == "." ? folder : folder + "/" + name);
}

}  // namespace

int errnoOfWin(unsigned long code) {
  for (const WinError& m : kWinErrors)
    if (m.win == code) return m.err;
  return EIO;
}

int winPath(const std::string& path, std::wstring* out) {
  if (path.empty()) return ENOENT;
  if (int e = winPathError(path); e != 0) return e;
  std::u16string u;
  if (!toUtf16(components(path), &u)) return EINVAL;
  out->assign(u.begin(), u.end());
  if (*out == L".") return 0;
  std::wstring base = workFolder();
  if (base.empty()) return lastErr();
  if (base.size() + 1 + out->size() < kShortPath) return 0;
  // Long: the full path, in the form that passes MAX_PATH.
  if (base.back() == L'\\') base.pop_back();
  std::wstring full;
  if (base.starts_with(L"\\\\?\\")) {
    full = base;
  } else if (base.starts_with(L"\\\\")) {
    full = L"\\\\?\\UNC\\" + base.substr(2);
  } else {
    full = L"\\\\?\\" + base;
  }
  full += L'\\';
  full += *out;
  *out = std::move(full);
  return 0;
}

int mayWriteWin(const std::wstring& p) {
  // Opening the folder for making names checks the rights without using
  // them: nothing changes.
  HANDLE f =
      CreateFileW(p.c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f == INVALID_HANDLE_VALUE) return lastErr();
  CloseHandle(f);
  return 0;
}

Disk& winDisk() {
  static WinDisk d;
  return d;
}

std::unique_ptr<Disk> newWinDisk() { return std::make_unique<WinDisk>(); }

Disk& realDisk() { return winDisk(); }
