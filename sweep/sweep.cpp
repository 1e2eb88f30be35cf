#include "sweep/sweep.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <new>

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
constexpr std::string_view kMove = "Move: ";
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

// Names the batch's copies, then moves the messages whose copies all got
// their names: a message leaves the working directory only when both of
// its copies are durable and in place.
void commit(int dirfd, Batch* b, std::vector<Move>* moves) {
  commitCopies(dirfd, b);
  for (const Move& mv : *moves) {
    bool ready = true;
    for (long d : mv.deps) ready = ready && (d < 0 || b->copies[d].named);
    if (!ready) continue;
    const std::string fPath = mFld + "/" + mv.AslName;
    if (b->dry) {
      ++MovCnt;
      continue;
    }
    if (int e = renameNew(mv.AslName, fPath); e != 0)
      fail(failText(kCannotMove, mv.AslName + " -> " + fPath, e));
    else
      ++MovCnt;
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

// The message is already the very file in the backup folder: a move by
// link and unlink was cut short after the link. Dropping the working name
// completes it.
void finishMove(const std::string& AslName, const std::string& fPath,
                bool dry) {
  if (dry) {
    note(std::string(kMove) + shown(AslName + " -> " + fPath) + "\n");
    ++MovCnt;
  } else if (int e = removeName(AslName); e != 0) {
    fail(failText(kCannotMove, AslName + " -> " + fPath, e));
  } else {
    ++MovCnt;
  }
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
      e = b->dry ? 0 : makeDir(mFld);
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
  if (b->dry)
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
  } else if (int e = lockDir(dirfd, dry); e != 0) {
    fail(failText(kCannotLock, ".", e));
  }

  Names files;
  if (dirfd >= 0) {
    if (int e = listDir(".", isMessage, &files); e != 0) {
      fail(failText(kCannotList, ".", e));
      files = Names();
    }
  }
  files.sort();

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
    if (there == Exists::present && sameEntry(fName, fPath))
      finishMove(fName, fPath, dry);
    if (there != Exists::absent) continue;

    // Memory that cannot be had fails this message alone.
    try {
      if ((e = fRead(fName, &m)) != 0) {
        fail(failText(kCannotRead, fName, e));
        continue;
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
  closeFd(dirfd);

  note(std::string(kAllMoved) + std::to_string(MovCnt) + "\n");
  return FailCnt > 0 ? 1 : 0;
}
