#include "sweep/sweep.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <new>

#include "common/process.h"

std::string mFld;
long MovCnt = 0;

namespace {

constexpr std::string_view kBackupLead = "~MovedEmails ";
constexpr std::string_view kSuffix = ".eml";
constexpr std::string_view kMakeBackup = "Make Backup Folder: ";
constexpr std::string_view kCannotMakeBackup = "Cannot Make Backup Folder: ";
constexpr std::string_view kCannotCheck = "Cannot Check: ";
constexpr std::string_view kCannotList = "Cannot List: ";
constexpr std::string_view kCannotLock = "Cannot Lock: ";
constexpr std::string_view kCannotRead = "Cannot Read: ";
constexpr std::string_view kCannotMove = "Cannot Move: ";
constexpr std::string_view kCannotFlush = "Cannot Flush: ";
constexpr std::string_view kMove = "Move: ";
constexpr std::string_view kWaiting =
    "Waiting for another postroom run in this folder\n";
constexpr std::string_view kAllMoved = "\nAll Emails Moved: ";

// A batch is committed after this many messages or bytes of copies: one
// flush then covers them all, and a kill loses at most the unnamed work.
constexpr size_t kBatchMessages = 256;
constexpr size_t kBatchBytes = 64 << 20;

bool isMessage(std::string_view fName) {
  return fName.size() >= kSuffix.size() &&
         fName.substr(fName.size() - kSuffix.size()) == kSuffix;
}

// Each unnamed copy holds a descriptor until its batch is named; the batch
// is kept small enough for the descriptors the process may have.
size_t batchLimit() {
  rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 16;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  const rlim_t spare = 32;
  if (r.rlim_cur < spare + 4) return 1;
  return std::min<size_t>(kBatchMessages, (r.rlim_cur - spare) / 2);
}

// The backup folder, opened without following a link once it is there:
// a backup folder that is a symbolic link is never written through.
int BackupFd = -1;
int BackupErr = 0;

int backupFd() {
  if (BackupFd < 0 && BackupErr == 0) BackupErr = openDir(mFld, &BackupFd);
  return BackupFd;
}

// The last message this run moved, for the flush at the end.
std::string LastMoved;

// What the move of a message into the backup folder would meet, told
// without making it: both folders must let their user change names.
int mayMove(const Batch& b) {
  int e = mayWrite(".");
  if (e == 0 && b.folders.count(mFld) == 0) e = mayWrite(mFld);
  return e;
}

// Names the batch's copies, then moves the messages whose copies all got
// their names: a message leaves the working directory only when both of
// its copies are durable and in place.
void commit(int dirfd, Batch* b, std::vector<Move>* moves) {
  commitCopies(dirfd, b);
  // Where names may reach the drive in any order, a move by link is made
  // in two steps with a flush between: a message's new name is on the
  // drive before its old one goes.
  const bool twoSteps = Fs.kind != FsKind::journal && Fs.kind != FsKind::memory;
  std::vector<const Move*> linked;
  auto moved = [&](const Move& mv) {
    ++MovCnt;
    b->changed = true;
    LastMoved = mv.AslName;
  };
  auto failed = [&](const Move& mv, int e) {
    fail(failText(kCannotMove, mv.AslName + " -> " + mFld + "/" + mv.AslName,
                  e));
  };
  for (const Move& mv : *moves) {
    bool ready = true;
    for (long d : mv.deps) ready = ready && (d < 0 || b->copies[d].named);
    if (!ready) continue;
    if (b->dry) {
      if (int e = mayMove(*b); e != 0)
        failed(mv, e);
      else
        ++MovCnt;
      continue;
    }
    bool link = false;
    int e = backupFd() < 0 ? BackupErr
            : twoSteps     ? moveStart(mv.AslName, BackupFd, mv.AslName, &link)
                           : renameNew(mv.AslName, BackupFd, mv.AslName);
    if (e != 0)
      failed(mv, e);
    else if (link)
      linked.push_back(&mv);
    else
      moved(mv);
  }
  if (!linked.empty()) {
    // The folder, and one file for a daemon that flushes only for a file.
    int e = flushFd(BackupFd);
    if (e == 0 && Fs.kind != FsKind::overlay)
      e = flushAt(BackupFd, linked.back()->AslName);
    if (e != 0) {
      // Each message stays under both names; the next run finishes it.
      fail(failText(kCannotFlush, mFld, e));
      linked.clear();
    }
    for (const Move* mv : linked) {
      if (int me = moveEnd(mv->AslName, BackupFd, mv->AslName); me != 0)
        failed(*mv, me);
      else
        moved(*mv);
    }
  }
  moves->clear();
  // A dry run keeps what it would have made: later messages must meet it
  // as they would meet the real copies.
  if (!b->dry) {
    b->copies.clear();
    b->pending.clear();
  }
  b->bytes = 0;
}

// A message already in the backup folder is the leftover of a move by
// link and unlink cut short after the link when both names are the very
// same file, or, where the file system gives no stable file numbers, when
// both hold the same bytes.
bool halfMoved(const std::string& fName, const std::string& fPath) {
  return sameEntry(fName, fPath) ||
         (Fs.kind == FsKind::other && sameContent(fName, fPath));
}

// The message is already the very file in the backup folder: a move by
// link and unlink was cut short after the link. Dropping the working name
// completes it.
void finishMove(const std::string& AslName, const std::string& fPath,
                Batch* b) {
  if (b->dry) {
    if (int e = mayWrite("."); e != 0) {
      fail(failText(kCannotMove, AslName + " -> " + fPath, e));
    } else {
      note(std::string(kMove) + shown(AslName + " -> " + fPath) + "\n");
      ++MovCnt;
    }
  } else if (int e = removeName(AslName); e != 0) {
    fail(failText(kCannotMove, AslName + " -> " + fPath, e));
  } else {
    ++MovCnt;
    b->changed = true;
  }
}

// Done means durable: whatever the run changed is on the disk when it
// ends, so a drive may be pulled out once it has.
void flushRun(int dirfd, const Batch& b) {
  if (b.dry || !b.changed) return;
  int e = 0;
  switch (Fs.kind) {
    case FsKind::journal:
    case FsKind::overlay:
      e = flushAll(dirfd);
      break;
    case FsKind::memory:
      break;
    case FsKind::device:
    case FsKind::other:
      // The two folders that lost and gained names, then one file, which
      // makes a daemon flush its device, or a share commit its journal.
      if (backupFd() >= 0 && (e = flushFd(BackupFd)) != 0) break;
      if ((e = flushFd(dirfd)) != 0) break;
      if (!LastMoved.empty()) e = flushAt(BackupFd, LastMoved);
      break;
  }
  if (e != 0) fail(failText(kCannotFlush, ".", e));
}

// True when name is one of the messages whose moves wait in the batch.
bool waiting(const std::vector<Move>& moves, const std::string& name) {
  if (!isMessage(name)) return false;
  for (const Move& mv : moves)
    if (mv.AslName == name) return true;
  return false;
}

}  // namespace

std::string backupName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  return std::string(kBackupLead) + day;
}

bool mMove(const std::string& AslName, const long deps[2], Batch* b,
           std::vector<Move>* moves) {
  int e = 0;
  switch (seen(*b, mFld, &e)) {
    case Exists::unknown:
      fail(failText(kCannotCheck, mFld, e));
      return false;
    case Exists::absent:
      e = b->dry ? mayWrite(".") : makeDir(mFld);
      b->changed = b->changed || (!b->dry && e == 0);
      note(std::string(kMakeBackup) + shown(mFld) + "\n");
      if (e != 0 && e != EEXIST) {
        fail(failText(kCannotMakeBackup, mFld, e));
        return false;
      }
      if (b->dry) b->folders.insert(mFld);
      break;
    case Exists::present:
      break;
  }
  // a move the dry run foretells to fail is told when the run would tell it
  if (b->dry && mayMove(*b) == 0)
    note(std::string(kMove) + shown(AslName + " -> " + mFld + "/" + AslName) +
         "\n");
  moves->push_back({AslName, {deps[0], deps[1]}});
  return true;
}

int sweep(bool dry) {
  mFld = backupName();
  MovCnt = 0;

  // Runs in one folder take turns: each lists the folder only once the one
  // before it has finished, so none files a message twice.
  int dirfd =
      retry([] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dirfd < 0) {
    fail(failText(kCannotList, ".", errno));
  } else {
    int e = lockDir(dirfd, dry, false);
    if (e == EWOULDBLOCK) {
      note(kWaiting);  // else a run that waits looks hung
      e = lockDir(dirfd, dry, true);
    }
    if (e != 0) fail(failText(kCannotLock, ".", e));
  }

  if (dirfd >= 0) {
    Fs = FsCalls{};
    Fs.kind = fsKind(dirfd);
    if (!dry) clearTmpDir();
  }

  Names files;
  if (dirfd >= 0) {
    int e;
    try {
      e = listDir(".", isMessage, &files);
      if (e == 0) files.sort();
    } catch (const std::bad_alloc&) {
      e = ENOMEM;  // a listing in part would leave messages out unsaid
    }
    if (e != 0) {
      fail(failText(kCannotList, ".", e));
      files = Names();
    }
  }

  const size_t limit = batchLimit();
  Batch b;
  b.dry = dry;
  std::vector<Move> moves;
  size_t held = 0;
  Message m;
  std::string fPath, dateR, dateS;  // reused: their room outlives a message
  std::string fName;
  for (size_t i = 0; i < files.size(); ++i) {
    fName.assign(files[i]);
    int e = 0;
    fPath.assign(mFld).append(1, '/').append(fName);
    Exists there = seen(b, fPath, &e);
    if (there == Exists::unknown) fail(failText(kCannotCheck, fPath, e));
    if (there == Exists::present && halfMoved(fName, fPath))
      finishMove(fName, fPath, &b);
    if (there != Exists::absent) continue;

    // Memory that cannot be had fails this message alone.
    try {
      if ((e = fRead(fName, &m)) != 0) {
        fail(failText(kCannotRead, fName, e));
        continue;
      }
      // A folder named like a message that waits in the batch is met as a
      // run of one message at a time meets it: that message has moved.
      if (waiting(moves, m.sum.fTo) || waiting(moves, m.sum.fFrom)) {
        commit(dirfd, &b, &moves);
        held = 0;
      }
      long deps[2];
      dateR.assign(m.sum.fDate).append("-R");
      dateS.assign(m.sum.fDate).append("-S");
      const bool r = mProc(m, dateR, m.sum.fTo, &b, &deps[0]);
      const bool s = mProc(m, dateS, m.sum.fFrom, &b, &deps[1]);
      closeFd(m.fd);
      m.fd = -1;
      if (r && s) mMove(fName, deps, &b, &moves);
    } catch (const std::bad_alloc&) {
      closeFd(m.fd);
      m.fd = -1;
      fail(failText(kCannotRead, fName, ENOMEM));
    }

    if (++held >= limit || b.bytes >= kBatchBytes) {
      commit(dirfd, &b, &moves);
      held = 0;
    }
  }
  commit(dirfd, &b, &moves);
  if (!dry && dirfd >= 0) {
    dropTmpDir();
    flushRun(dirfd, b);
  }
  closeFd(BackupFd);
  BackupFd = -1;
  closeFd(dirfd);

  note(std::string(kAllMoved) + std::to_string(MovCnt) + "\n");
  return FailCnt > 0 ? 1 : 0;
}
