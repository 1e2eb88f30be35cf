#include "sweep/sweep.h"

#include <algorithm>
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
constexpr std::string_view kCannotFlush = "Cannot Flush: ";
constexpr std::string_view kMove = "Move: ";
constexpr std::string_view kWaiting =
    "Waiting for another postroom run in this folder\n";
constexpr std::string_view kAllMoved = "\nAll Emails Moved: ";

// A batch is committed after this many bytes of copies at most (and as
// many messages as the file system's face allows): one flush then covers
// them all, and a kill loses at most the unnamed work.
constexpr size_t kBatchBytes = 64 << 20;

bool isMessage(std::string_view fName) {
  return fName.size() >= kSuffix.size() &&
         fName.substr(fName.size() - kSuffix.size()) == kSuffix;
}

// The backup folder, opened without following a link once it is there:
// a backup folder that is a symbolic link is never written through.
Handle BackupFd = kNone;
int BackupErr = 0;

Handle backupFd(Disk& d) {
  if (BackupFd == kNone && BackupErr == 0)
    BackupErr = d.openFolder(mFld, &BackupFd);
  return BackupFd;
}

// The last message this run moved, for the flush at the end.
std::string LastMoved;

// name as a string for the face's calls, in room reused from one message to
// the next.
const std::string& asPath(std::string_view name) {
  static std::string room;
  return room.assign(name);
}

// Names the batch's copies, then moves the messages whose copies all got
// their names: a message leaves the working directory only when both of
// its copies are durable and in place.
void commit(Batch* b, std::vector<Move>* moves) {
  Disk& d = b->d;
  commitCopies(b);
  // Where names may reach the drive in any order, a move by link is made
  // in two steps with a flush between: a message's new name is on the
  // drive before its old one goes.
  const FsKind kind = d.kind();
  const bool twoSteps = kind != FsKind::journal && kind != FsKind::memory;
  std::vector<const Move*> linked;
  auto moved = [&](const Move& mv) {
    ++MovCnt;
    b->changed = true;
    LastMoved.assign(mv.AslName);
  };
  auto failed = [&](const Move& mv, int e) {
    const std::string name(mv.AslName);
    fail(failText(kCannotMove, name + " -> " + mFld + "/" + name, e));
  };
  for (const Move& mv : *moves) {
    bool ready = true;
    for (long d : mv.deps) ready = ready && (d < 0 || b->copies[d].named);
    if (!ready) continue;
    // A move made by copy: the copy gets its name only now that the
    // message's own copies have theirs, and the message leaves as a
    // message that was linked does.
    if (mv.backup >= 0) {
      if (backupFd(d) == kNone)
        failed(mv, BackupErr);
      else if (nameBackup(b, static_cast<size_t>(mv.backup)) == 0)
        linked.push_back(&mv);
      continue;
    }
    bool link = false;
    const std::string& name = asPath(mv.AslName);
    int e = backupFd(d) == kNone ? BackupErr
                                 : d.moveStart(name, BackupFd, name, &link);
    // A kill between the two steps leaves both names on one file; the next
    // run, finding the same file in the backup folder, finishes the move.
    if (e == 0 && link && !twoSteps) {
      link = false;
      e = d.moveEnd(name, BackupFd, name);
    }
    if (e != 0)
      failed(mv, e);
    else if (link)
      linked.push_back(&mv);
    else
      moved(mv);
  }
  if (!linked.empty()) {
    // The folder, and one file for a daemon that flushes only for a file:
    // a copy through the handle it is open by.
    const Move& last = *linked.back();
    int e = d.flush(BackupFd);
    if (e == 0 && kind != FsKind::overlay)
      e = last.backup >= 0 ? d.flush(b->copies[last.backup].tmp.h)
                           : d.flushIn(BackupFd, asPath(last.AslName));
    if (e != 0) {
      // Each message stays under both names; the next run finishes it.
      fail(failText(kCannotFlush, mFld, e));
      linked.clear();
    }
    for (const Move* mv : linked) {
      const std::string& name = asPath(mv->AslName);
      if (int me = d.moveEnd(name, BackupFd, name); me != 0)
        failed(*mv, me);
      else
        moved(*mv);
    }
  }
  moves->clear();
  for (Copy& c : b->copies)
    if (c.backup) d.dropCopy(&c.tmp);
  b->copies.clear();
  b->pending.clear();
  b->bytes = 0;
}

// A message already in the backup folder is the leftover of a move by
// link and unlink cut short after the link when both names are the very
// same file, or, where the file system gives no stable file numbers or
// moves are copies, when both hold the same bytes.
bool halfMoved(Disk& d, const std::string& fName, const std::string& fPath) {
  return d.sameEntry(fName, fPath) ||
         ((d.kind() == FsKind::other || d.movesByCopy()) &&
          sameContent(d, fName, fPath));
}

// The message is already the very file in the backup folder: a move by
// link and unlink was cut short after the link. Dropping the working name
// completes it.
void finishMove(const std::string& AslName, const std::string& fPath,
                Batch* b) {
  if (int e = b->d.finishMove(AslName, fPath); e != 0) {
    fail(failText(kCannotMove, AslName + " -> " + fPath, e));
  } else {
    ++MovCnt;
    b->changed = true;
  }
}

// Done means durable: whatever the run changed is on the disk when it
// ends, so a drive may be pulled out once it has.
void flushRun(const Batch& b) {
  if (!b.changed) return;
  Disk& d = b.d;
  int e = 0;
  switch (d.kind()) {
    case FsKind::journal:
    case FsKind::overlay:
      e = d.flushAll();
      break;
    case FsKind::memory:
      break;
    case FsKind::device:
    case FsKind::other:
      // The two folders that lost and gained names, then one file, which
      // makes a daemon flush its device, or a share commit its journal.
      if (backupFd(d) != kNone && (e = d.flush(BackupFd)) != 0) break;
      if ((e = d.flushFolder(".")) != 0) break;
      if (!LastMoved.empty()) e = d.flushIn(BackupFd, LastMoved);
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

std::string backupName(Disk& d) { return std::string(kBackupLead) + d.today(); }

bool mMove(const Message& m, const long deps[2], Batch* b,
           std::vector<Move>* moves) {
  int e = 0;
  switch (seen(*b, mFld, &e)) {
    case Exists::unknown:
      fail(failText(kCannotCheck, mFld, e));
      return false;
    case Exists::absent:
      e = b->d.makeDir(mFld);
      b->changed = b->changed || e == 0;
      note(std::string(kMakeBackup) + shown(mFld) + "\n");
      if (e != 0 && e != EEXIST) {
        fail(failText(kCannotMakeBackup, mFld, e));
        return false;
      }
      break;
    case Exists::present:
      break;
  }
  const std::string& name = asPath(m.fName);
  b->d.willMove(name, mFld, name);
  long backup = -1;
  if (b->d.movesByCopy() && !mBackup(m, mFld, b, &backup)) return false;
  moves->push_back({m.fName, {deps[0], deps[1]}, backup});
  return true;
}

int sweep(Disk& d) {
  mFld = backupName(d);
  MovCnt = 0;
  FailCnt = 0;
  BackupFd = kNone;
  BackupErr = 0;
  LastMoved.clear();

  // Runs in one folder take turns: each lists the folder only once the one
  // before it has finished, so none files a message twice.
  int e = d.openWork();
  const bool open = e == 0;
  if (!open) {
    fail(failText(kCannotList, ".", e));
  } else {
    e = d.lockWork(false, false);
    if (e == EWOULDBLOCK) {
      note(kWaiting);  // else a run that waits looks hung
      e = d.lockWork(false, true);
    }
    if (e != 0) fail(failText(kCannotLock, ".", e));
    d.beginCopies();
  }

  Names files;
  if (open) {
    try {
      e = d.list(".", isMessage, &files);
      if (e == 0) files.sort();
    } catch (const std::bad_alloc&) {
      e = ENOMEM;  // a listing in part would leave messages out unsaid
    }
    if (e != 0) {
      fail(failText(kCannotList, ".", e));
      files = Names();
    }
  }

  // Each message of a batch may hold a descriptor for each of its copies:
  // three where moves are copies.
  size_t limit = d.batchLimit();
  if (files.size() != 0 && d.movesByCopy())
    limit = std::max<size_t>(1, limit * 2 / 3);
  Batch b(d);
  std::vector<Move> moves;
  size_t held = 0;
  Message m;
  std::string fPath, dateR, dateS;  // reused: their room outlives a message
  std::string fName;
  for (size_t i = 0; i < files.size(); ++i) {
    fName.assign(files[i]);
    fPath.assign(mFld).append(1, '/').append(fName);
    Exists there = seen(b, fPath, &e);
    if (there == Exists::unknown) fail(failText(kCannotCheck, fPath, e));
    if (there == Exists::present && halfMoved(d, fName, fPath))
      finishMove(fName, fPath, &b);
    if (there != Exists::absent) continue;

    // Memory that cannot be had fails this message alone.
    try {
      if ((e = fRead(d, files[i], &m)) != 0) {
        fail(failText(kCannotRead, fName, e));
        continue;
      }
      // A folder named like a message that waits in the batch is met as a
      // run of one message at a time meets it: that message has moved.
      if (waiting(moves, m.sum.fTo) || waiting(moves, m.sum.fFrom)) {
        commit(&b, &moves);
        held = 0;
      }
      long deps[2];
      dateR.assign(m.sum.fDate).append("-R");
      dateS.assign(m.sum.fDate).append("-S");
      const bool r = mProc(m, dateR, m.sum.fTo, &b, &deps[0]);
      const bool s = mProc(m, dateS, m.sum.fFrom, &b, &deps[1]);
      if (r && s) mMove(m, deps, &b, &moves);
      d.close(m.fd);
      m.fd = kNone;
    } catch (const std::bad_alloc&) {
      d.close(m.fd);
      m.fd = kNone;
      fail(failText(kCannotRead, fName, ENOMEM));
    }

    if (++held >= limit || b.bytes >= kBatchBytes) {
      commit(&b, &moves);
      held = 0;
    }
  }
  commit(&b, &moves);
  if (open) {
    d.endCopies();
    flushRun(b);
  }
  d.close(BackupFd);
  BackupFd = kNone;
  if (open) d.endWork();

  note(std::string(kAllMoved) + std::to_string(MovCnt) + "\n");
  return FailCnt > 0 ? 1 : 0;
}
