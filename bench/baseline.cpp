// postroom_baseline: the file work of a postroom run and nothing else.
//
//   postroom_baseline [--flush=copy|batch=N|drive=N|none] MANIFEST
//
// Run in a folder of messages made by gen_corpus.py. No header is read: each
// line of MANIFEST (name, stamp, sender, recipient, bytes, tab-separated)
// says where the message goes. Per message: open, fstat, read it whole,
// then for the recipient's and the sender's copy: lstat the folder (mkdir
// when missing), lstat the copy's name ("-2", "-3"... while taken), an
// O_TMPFILE in the folder, copy_file_range, a link through /proc/self/fd
// (where the file system has no O_TMPFILE, as FAT, exFAT and the kernel's
// NTFS: a hidden file in the folder, named by renameat2 RENAME_NOREPLACE);
// last the message moves into today's backup folder with renameat2
// RENAME_NOREPLACE (where a rename refuses the flag, as NFSv3 does: a link
// and an unlink). The flush mode says when the data reaches the disk:
//   copy     fdatasync each copy before it is linked (the default)
//   batch=N  keep N messages' copies unnamed, one syncfs, link them all,
//            then move those N messages
//   drive=N  as batch=N, and after the syncfs an fsync of one copy: the
//            drive's one cache flush where syncfs sends none (vfat, ntfs3)
//   none     never
// Exits 0, or 1 after any failure note, or 2 on a bad command line.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kUsage =
    "usage: postroom_baseline [--flush=copy|batch=N|drive=N|none] "
    "MANIFEST\n";
constexpr std::string_view kBackupLead = "~MovedEmails ";

enum class Flush { copy, batch, none };

struct Entry {
  std::string name, stamp, sender, recipient;
};

struct Pending {
  int fd;
  std::string target;
  std::string hidden;  // its name where there is no O_TMPFILE, else empty
};

bool failed = false;

void note(const std::string& s) {
  if (::write(2, s.data(), s.size()) < 0) {
  }
}

void fail(std::string_view what, const std::string& path, int e) {
  note(std::string(what) + ": " + path + ": " + std::strerror(e) + "\n");
  failed = true;
}

// Splits the manifest; lines starting with "#" are skipped. False when a
// line lacks a field.
bool readManifest(const char* path, std::vector<Entry>& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos;
         at = tab + 1)
      f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    if (f.size() < 4) return false;
    out.push_back({f[0], f[1], f[2], f[3]});
  }
  return true;
}

// 0 when the folder is there or was made, else the errno.
int ensureFolder(const std::string& folder) {
  struct stat st;
  if (::fstatat(AT_FDCWD, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (::mkdir(folder.c_str(), 0755) != 0) return errno;
  note("Make Folder: " + folder + "\n");
  return 0;
}

// The first of folder/stamp-role.eml, folder/stamp-role-2.eml, ... that
// lstat reports missing.
std::string freeName(const std::string& folder, const std::string& stamp,
                     char role) {
  std::string base = folder + "/" + stamp + "-" + role;
  std::string t = base + ".eml";
  struct stat st;
  for (int n = 2;
       ::fstatat(AT_FDCWD, t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++n)
    t = base + "-" + std::to_string(n) + ".eml";
  return t;
}

// 0 when all `size` bytes of `from` (from offset 0) reached `to`.
int copyAll(int from, int to, size_t size) {
  loff_t off = 0;
  while (static_cast<size_t>(off) < size) {
    ssize_t n = ::copy_file_range(from, &off, to, nullptr, size - off, 0);
    if (n < 0) return errno;
    if (n == 0) return EIO;  // the message shrank under us
  }
  return 0;
}

// 0 when from is now named to, never replacing, else -1 and errno. Where
// the rename refuses its flag (NFSv3), a link and an unlink.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL || ::link(from.c_str(), to.c_str()) != 0) return -1;
  return ::unlink(from.c_str());
}

bool linkCopy(int fd, const std::string& target, const std::string& hidden) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (hidden.empty() ? ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD,
                                target.c_str(), AT_SYMLINK_FOLLOW) != 0
                     : renameNoReplace(hidden, target) != 0) {
    fail("Cannot Link", target, errno);
    return false;
  }
  return true;
}

// No replacing rename: a message already in the backup folder survives.
bool moveMessage(const std::string& name, const std::string& backup) {
  if (renameNoReplace(name, backup + "/" + name) != 0) {
    fail("Cannot Move", name, errno);
    return false;
  }
  return true;
}

std::string backupName() {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  ::localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  return std::string(kBackupLead) + day;
}

}  // namespace

int main(int argc, char** argv) {
  Flush flush = Flush::copy;
  size_t batch = 0;
  bool oneFile = false;
  const char* manifest = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--flush=copy") {
      flush = Flush::copy;
    } else if (a == "--flush=none") {
      flush = Flush::none;
    } else if (a.starts_with("--flush=batch=")) {
      flush = Flush::batch;
      batch = std::strtoul(argv[i] + 14, nullptr, 10);
    } else if (a.starts_with("--flush=drive=")) {
      flush = Flush::batch;
      oneFile = true;
      batch = std::strtoul(argv[i] + 14, nullptr, 10);
    } else if (!manifest && !a.starts_with("-")) {
      manifest = argv[i];
    } else {
      manifest = nullptr;
      break;
    }
  }
  if (!manifest || (flush == Flush::batch && batch == 0)) {
    note(std::string(kUsage));
    return 2;
  }
  std::vector<Entry> entries;
  if (!readManifest(manifest, entries)) {
    fail("Cannot Read", manifest, errno ? errno : EINVAL);
    return 1;
  }
  // Two unnamed copies per held message stay open until the batch ends.
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  const std::string backup = backupName();
  if (::mkdir(backup.c_str(), 0755) == 0)
    note("Make Backup Folder: " + backup + "\n");
  else if (errno != EEXIST)
    fail("Cannot Make Folder", backup, errno);

  std::vector<Pending> held;
  std::vector<const std::string*> toMove;
  // Grown, never zero-filled: clearing the bytes a read overwrites anyway
  // cost more instructions than the rest of a message's work.
  std::unique_ptr<char[]> text;
  size_t room = 0;
  size_t moved = 0;
  size_t hiddenCount = 0;
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto flushHeld = [&] {
    if (held.empty() && toMove.empty()) return;
    if (::syncfs(here) != 0) fail("Cannot Sync", ".", errno);
    if (oneFile && !held.empty() && ::fsync(held.back().fd) != 0)
      fail("Cannot Sync", held.back().target, errno);
    for (const Pending& p : held) {
      linkCopy(p.fd, p.target, p.hidden);
      ::close(p.fd);
    }
    for (const std::string* name : toMove) moved += moveMessage(*name, backup);
    held.clear();
    toMove.clear();
  };

  for (const Entry& e : entries) {
    int in = ::open(e.name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || ::fstat(in, &st) != 0) {
      fail("Cannot Read", e.name, errno);
      if (in >= 0) ::close(in);
      continue;
    }
    const size_t size = st.st_size;
    if (size > room) {
      room = std::max(size, 2 * room);
      text = std::make_unique_for_overwrite<char[]>(room);
    }
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(in, text.get() + got, size - got);
      if (n <= 0) break;
      got += n;
    }
    if (got != size) {
      fail("Cannot Read", e.name, errno ? errno : EIO);
      ::close(in);
      continue;
    }
    bool ok = true;
    for (auto [folder, role] : {std::pair{&e.recipient, 'R'},
                                std::pair{&e.sender, 'S'}}) {
      if (int err = ensureFolder(*folder); err != 0) {
        fail("Cannot Make Folder", *folder, err);
        ok = false;
        continue;
      }
      std::string target = freeName(*folder, e.stamp, role);
      std::string hidden;
      int out = ::open(folder->c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
      if (out < 0 && errno == EOPNOTSUPP) {
        hidden = *folder + "/.baseline-" + std::to_string(++hiddenCount);
        out = ::open(hidden.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                     0644);
      }
      if (out < 0) {
        fail("Cannot Copy", target, errno);
        ok = false;
        continue;
      }
      if (int err = copyAll(in, out, got); err != 0) {
        fail("Cannot Copy", target, err);
        ::close(out);
        ok = false;
        continue;
      }
      if (flush == Flush::batch) {
        held.push_back({out, std::move(target), std::move(hidden)});
        continue;
      }
      if (flush == Flush::copy && ::fdatasync(out) != 0) {
        fail("Cannot Sync", target, errno);
        ok = false;
      } else if (!linkCopy(out, target, hidden)) {
        ok = false;
      }
      ::close(out);
    }
    ::close(in);
    if (!ok) continue;  // the message stays put
    if (flush == Flush::batch) {
      toMove.push_back(&e.name);
      if (toMove.size() == batch) flushHeld();
    } else {
      moved += moveMessage(e.name, backup);
    }
  }
  flushHeld();
  note("\nAll Emails Moved: " + std::to_string(moved) + "\n");
  return failed ? 1 : 0;
}
