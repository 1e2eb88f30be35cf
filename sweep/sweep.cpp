#include "sweep/sweep.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "common/errors.h"
#include "common/process.h"
#include "sweep/dry.h"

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
constexpr std::string_view kWaiting =
    "Waiting for another postroom run in this folder\n";
constexpr std::string_view kWaitingFor =
    "Waiting for another postroom run in this folder (process ";
// A lock held longer than kPolls * kPoll is told with its holder.
constexpr int kPolls = 30;
constexpr std::chrono::milliseconds kPoll{100};
constexpr std::string_view kAllMoved = "\nAll Emails Moved: ";
constexpr std::string_view kLeft = "Messages Left: ";
constexpr std::string_view kClearToEnd = "\x1b[K";

// A run that ends within this long shows no status line; one that goes on
// redraws it at most every kRedrawMs, which a terminal shows without cost.
constexpr long long kQuietMs = 1000;
constexpr long long kRedrawMs = 250;
constexpr std::string_view kChanged = "changed while it was filed";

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
Handle backupFd(Run* r) {
  if (r->backup == kNone && r->backupErr == 0)
    r->backupErr = r->d.openFolder(mFld, &r->backup);
  return r->backup;
}

// Flushes the file at path (a link not followed): 0 or the errno of the
// open or the flush.
int flushFile(Disk& d, const std::string& path) {
  Handle h;
  if (int e = d.openRead(path, true, &h); e != 0) return e;
  const int e = d.flush(h);
  d.close(h);
  return e;
}

// name as a string for the face's calls, in the run's room.
const std::string& asPath(Run* r, std::string_view name) {
  return r->room.assign(name);
}

// "N min" or "N s", rounded up: a time to go of a few seconds or more.
std::string roughly(long long ms) {
  const long long s = (ms + 999) / 1000;
  if (s >= 120) return std::to_string((s + 59) / 60) + " min";
  return std::to_string(s) + " s";
}

// Redraws the status line in place when the run has gone on long enough
// and the last one is old enough; only on a terminal.
void showProgress(Run* r) {
  Progress& p = r->progress;
  if (!p.terminal) return;
  const long long now = nowMillis();
  if (now - p.start < kQuietMs || now - p.drawn < kRedrawMs) return;
  p.drawn = now;
  r->tally.status = true;
  std::string line(1, '\r');
  line.append(progressLine(p, MovCnt, now)).append(kClearToEnd);
  note(line);
}

// Names the batch's copies, then moves the messages whose copies all got
// their names: a message leaves the working directory only when both of
// its copies are durable and in place.
void commit(Run* r, Batch* b) {
  Disk& d = r->d;
  b->nameCopies();
  std::vector<const Move*> linked;
  auto moved = [&](const Move& mv) {
    ++MovCnt;
    r->changed = true;
    r->lastMoved.assign(mv.AslName);
    showProgress(r);  // a batch may take long to move
  };
  auto failed = [&](const Move& mv, int e) {
    const std::string name(mv.AslName);
    r->tally.fail(failText(kCannotMove, name + " -> " + mFld + "/" + name, e));
  };
  // The message that leaves must be the file that was copied: a name
  // written over (a client saving a new version by rename) or a file
  // still growing stays for the next run.
  auto unchanged = [&](const Move& mv) {
    int e = 0;
    Entry now;
    switch (d.exists(asPath(r, mv.AslName), &e, &now)) {
      case Exists::present:
        if (sameVersion(now, mv.named, r->plan.stableIds)) return true;
        r->tally.fail(failText(kCannotMove, mv.AslName, kChanged));
        return false;
      case Exists::absent:
      case Exists::unknown:
        failed(mv, e);
        return false;
    }
    return false;
  };
  for (const Move& mv : r->moves) {
    if (!b->named(mv.deps[0]) || !b->named(mv.deps[1])) continue;
    if (!unchanged(mv)) continue;
    // A move made by copy: the copy gets its name only now that the
    // message's own copies have theirs, and the message leaves as a
    // message that was linked does.
    if (mv.backup >= 0) {
      if (backupFd(r) == kNone)
        failed(mv, r->backupErr);
      else if (b->nameBackup(mv.backup) == 0)
        linked.push_back(&mv);
      continue;
    }
    bool link = false;
    const std::string& name = asPath(r, mv.AslName);
    int e = backupFd(r) == kNone ? r->backupErr
                                 : d.moveStart(name, r->backup, name, &link);
    // Where names may reach the drive in any order, a move by link is made
    // in two steps with a flush between: a message's new name is on the
    // drive before its old one goes. A kill between the two steps leaves
    // both names on one file; the next run, finding the same file in the
    // backup folder, finishes the move.
    if (e == 0 && link && !r->plan.twoStepMoves) {
      link = false;
      e = d.moveEnd(name, r->backup, name);
    }
    if (e != 0)
      failed(mv, e);
    else if (link)
      linked.push_back(&mv);
    else
      moved(mv);
  }
  // A backup folder swapped for another while moved messages' copies were
  // named into it: the face took those names back.
  std::vector<std::string> replaced;
  d.checkNamed(&replaced);
  if (std::find(replaced.begin(), replaced.end(), mFld) != replaced.end())
    std::erase_if(linked, [&](const Move* mv) {
      if (mv->backup < 0) return false;
      failed(*mv, kFolderMoved);
      return true;
    });
  if (!linked.empty()) {
    // The folder (or everything, where syncfs writes the names), and one
    // file where only a file's flush reaches the drive: a copy through the
    // handle it is open by, a linked message through the name it still has
    // in the working folder: Linux's SMB client refuses to open (EINVAL) a
    // name linked to a file that was open, and the run holds the message
    // open; its old name opens.
    const Move& last = *linked.back();
    int e = r->plan.namesByAll ? d.flushAll() : d.flush(r->backup);
    if (e == 0 && r->plan.fileAfterFolders)
      e = last.backup >= 0 ? b->flushBackup(last.backup)
                           : flushFile(d, asPath(r, last.AslName));
    if (e != 0) {
      // Each message stays under both names; the next run finishes it.
      r->tally.fail(failText(kCannotFlush, mFld, e));
      linked.clear();
    }
    for (const Move* mv : linked) {
      // The name goes only while it is still the file that moved: a link
      // changes the file's ctime, so a linked one is asked by identity.
      // Where file numbers are not stable, one file may show two (sshfs),
      // so differing numbers are asked again by the bytes; one number is
      // one file anywhere, and is all an SMB client gives while it refuses
      // to open the new name.
      const std::string to = mFld + "/" + std::string(mv->AslName);
      const std::string& from = asPath(r, mv->AslName);
      if (mv->backup >= 0
              ? !unchanged(*mv)
              : !d.sameEntry(from, to) &&
                    (r->plan.stableIds || !sameContent(d, from, to))) {
        if (mv->backup < 0)
          r->tally.fail(failText(kCannotMove, mv->AslName, kChanged));
        continue;
      }
      const std::string& name = asPath(r, mv->AslName);
      if (int me = d.moveEnd(name, r->backup, name); me != 0)
        failed(*mv, me);
      else
        moved(*mv);
    }
  }
  r->moves.clear();
  b->clear();
}

// True for the name of a correspondent copy: FileDate-R.eml or
// FileDate-S.eml, or with "-k" before ".eml".
bool isCopyName(std::string_view n) {
  if (!isMessage(n)) return false;
  n.remove_suffix(kSuffix.size());
  const size_t len = n.size();
  while (!n.empty() && n.back() >= '0' && n.back() <= '9') n.remove_suffix(1);
  if (n.size() < len) {
    if (n.empty() || n.back() != '-') return false;
    n.remove_suffix(1);
  }
  return n.size() >= 2 && n[n.size() - 2] == '-' &&
         (n.back() == 'R' || n.back() == 'S');
}

// A folder named like a message that a run made for a correspondent: the
// run's user's, holding a copy. Other folders are told as before.
bool correspondentFolder(Run* r, const Message& m) {
  if (!m.named.own) return false;
  Names copies;
  return r->d.list(m.path, isCopyName, &copies) == 0 && copies.size() != 0;
}

// Where a name in the backup folder may be what is left of a move cut
// short though it is not the same file: where the file system gives no
// stable file numbers, or moves are copies.
bool mayBeHalfMoved(const Run& r) {
  return !r.plan.stableIds || r.d.movesByCopy();
}

// A message whose name already stands in the backup folder, not as the
// same file, finished its move before it was cut short only when both of
// its copies stand with its bytes (the look-up found them, making none)
// and the backup folder's file holds them too. Anything else there is
// some other file that took the name.
bool halfMoved(Run* r, const Message& m, const long deps[2],
               const std::string& fPath) {
  return mayBeHalfMoved(*r) && deps[0] == -1 && deps[1] == -1 &&
         sameContent(r->d, m.path, fPath);
}

// What a disk's repair leaves of a move by copy that a power cut parted,
// where names are not journaled (the kernel's FAT): the working name
// emptied beside the moved message (its clusters were freed on the drive
// before its entry went), or the backup name emptied beside the message
// (the backup's entry and the hidden copy's shared their clusters, and the
// repair kept one). An empty working name counts only when it is older
// than the backup: a file a client has only just made is newer. b is what
// the existence test saw of the backup name.
enum class Emptied { none, working, backup };

Emptied emptiedByRepair(Run* r, const std::string& fName, const Entry& b) {
  if (!mayBeHalfMoved(*r) || !b.regular) return Emptied::none;
  int e = 0;
  Entry w;
  if (r->d.exists(fName, &e, &w) != Exists::present || !w.regular)
    return Emptied::none;
  if (w.size == 0 && b.size > 0 && w.mtime != 0 && w.mtime < b.mtime)
    return Emptied::working;
  if (b.size == 0 && w.size > 0) return Emptied::backup;
  return Emptied::none;
}

void clashed(Run* r, const std::string& fName, const std::string& fPath) {
  r->tally.fail(failText(kCannotMove, fName + " -> " + fPath, EEXIST));
}

// The message is already the very file in the backup folder: a move by
// link and unlink was cut short after the link. Dropping the working name
// completes it.
void finishMove(Run* r, const std::string& AslName, const std::string& fPath) {
  if (int e = r->d.finishMove(AslName, fPath); e != 0) {
    r->tally.fail(failText(kCannotMove, AslName + " -> " + fPath, e));
  } else {
    ++MovCnt;
    r->changed = true;
  }
}

// Done means durable: whatever the run changed is on the disk when it
// ends, so a drive may be pulled out once it has.
void flushRun(Run* r) {
  if (!r->changed) return;
  Disk& d = r->d;
  int e = 0;
  switch (r->plan.atEnd) {
    case EndFlush::none:
      break;
    case EndFlush::all:
      e = d.flushAll();
      break;
    case EndFlush::theNames:
      // The two folders that lost and gained names, then one file, which
      // makes a daemon flush its device, or a share commit its journal.
      if (backupFd(r) != kNone && (e = d.flush(r->backup)) != 0) break;
      if ((e = d.flushFolder(".")) != 0) break;
      if (!r->lastMoved.empty()) e = d.flushIn(r->backup, r->lastMoved);
      break;
    case EndFlush::allThenFile:
      if ((e = d.flushAll()) != 0) break;
      e = r->lastMoved.empty() || backupFd(r) == kNone
              ? d.flushFolder(".")
              : d.flushIn(r->backup, r->lastMoved);
      break;
  }
  if (e != 0) r->tally.fail(failText(kCannotFlush, ".", e));
}

// True when name is one of the messages whose moves wait in the batch.
bool awaitsMove(const Run& r, const std::string& name) {
  if (!isMessage(name)) return false;
  for (const Move& mv : r.moves)
    if (mv.AslName == name) return true;
  return false;
}

// Takes the lock another run holds: after a few seconds tells which
// process holds it, where the face knows, then waits for as long as that
// one runs.
int waitForLock(Disk& d, Tally& t) {
  int e = EWOULDBLOCK;
  for (int i = 0; i < kPolls && e == EWOULDBLOCK; ++i) {
    std::this_thread::sleep_for(kPoll);
    e = d.lockWork(false, false);
  }
  if (e != EWOULDBLOCK) return e;
  if (const long pid = d.lockHolder(); pid > 0)
    t.say(std::string(kWaitingFor) + std::to_string(pid) + ")\n");
  return d.lockWork(false, true);
}

}  // namespace

std::string progressLine(const Progress& p, long moved, long long now) {
  const size_t filed = p.skipped + static_cast<size_t>(std::max(0L, moved));
  std::string s =
      "Read " + std::to_string(p.read) + " of " + std::to_string(p.total) +
      " messages, " + std::to_string(p.copies) + " copies, " +
      std::to_string(filed) + " filed, " +
      std::to_string(p.total > filed ? p.total - filed : 0) + " left";
  if (p.read == 0) return s;
  const long long took = std::max(1LL, now - p.start);
  const double perSecond = static_cast<double>(p.read) * 1000 / took;
  if (perSecond >= 10)
    s += ", " + std::to_string(static_cast<long>(perSecond)) + " a second";
  else
    s += ", " + std::to_string(took / static_cast<long long>(p.read)) +
         " ms each";
  if (p.read < p.total)
    s += ", about " +
         roughly(static_cast<long long>(static_cast<double>(p.total - p.read) *
                                        took / static_cast<double>(p.read))) +
         " to go";
  return s;
}

std::string backupName(Disk& d) { return std::string(kBackupLead) + d.today(); }

bool mMove(const Message& m, const long deps[2], Run* r, Batch* b) {
  if (!b->makeFolder(mFld, kMakeBackup, kCannotMakeBackup)) return false;
  const std::string& name = asPath(r, m.fName);
  r->d.willMove(name, mFld, name);
  long backup = -1;
  if (r->d.movesByCopy() && !b->backupCopy(m, mFld, &backup)) return false;
  r->moves.push_back({m.fName, {deps[0], deps[1]}, backup, m.named});
  return true;
}

int sweep(Disk& d, DryDisk* dry) {
  mFld = backupName(d);
  MovCnt = 0;
  Run r(d);
  if (dry != nullptr) dry->tally = &r.tally;
  r.progress.terminal = errorIsTerminal();
  r.progress.start = nowMillis();

  // Runs in one folder take turns: each lists the folder only once the one
  // before it has finished, so none files a message twice.
  int e = d.openWork();
  const bool open = e == 0;
  if (!open) {
    r.tally.fail(failText(kCannotList, ".", e));
  } else {
    e = d.lockWork(false, false);
    if (e == EWOULDBLOCK) {
      r.tally.say(kWaiting);  // else a run that waits looks hung
      e = waitForLock(d, r.tally);
    }
    if (e != 0) r.tally.fail(failText(kCannotLock, ".", e));
    d.beginCopies();
  }
  r.plan = planFor(d.kind());

  Names files;
  if (open) {
    try {
      e = d.list(".", isMessage, &files);
      if (e == 0) files.sort();
    } catch (const std::bad_alloc&) {
      e = ENOMEM;  // a listing in part would leave messages out unsaid
    }
    if (e != 0) {
      r.tally.fail(failText(kCannotList, ".", e));
      files = Names();
    }
  }

  // Each message of a batch may hold a descriptor for each of its copies:
  // three where moves are copies.
  size_t limit = d.batchLimit();
  if (files.size() != 0 && d.movesByCopy())
    limit = std::max<size_t>(1, limit * 2 / 3);
  // Where the plan lists the backup folder, a name it does not hold is
  // absent there for the run: only another program could make one since,
  // and the move, which never replaces, then tells it.
  Names inBackup;
  PathTable listed;
  bool byListing = false;
  if (files.size() != 0 && r.plan.listsBackup) {
    try {
      const int le = d.list(mFld, isMessage, &inBackup);
      if (le == 0 || le == ENOENT) {
        for (size_t i = 0; i < inBackup.size(); ++i) listed.put(inBackup[i], i);
        byListing = true;
      }
    } catch (const std::bad_alloc&) {
      listed.clear();  // looked up name by name, as elsewhere
    }
  }
  Batch b(d, r.plan, r.tally, r.chains, &r.changed);
  if (r.progress.terminal) b.tick = [&r] { showProgress(&r); };
  size_t held = 0;
  r.progress.total = files.size();
  Message m;
  std::string fPath, dateR, dateS;  // reused: their room outlives a message
  std::string fName;
  for (size_t i = 0; i < files.size(); ++i) {
    r.progress.read = i;
    showProgress(&r);
    fName.assign(files[i]);
    fPath.assign(mFld).append(1, '/').append(fName);
    Entry backup;  // what stands under the message's name there
    Exists there = byListing && listed.find(fName) == nullptr &&
                           b.byPath.find(fPath) == nullptr
                       ? Exists::absent
                       : b.seen(fPath, &e, &backup);
    if (there == Exists::unknown) {
      r.tally.fail(failText(kCannotCheck, fPath, e));
      continue;
    }
    // A move by link and unlink cut short after the link leaves both
    // names on the very same file.
    bool clash = there == Exists::present;
    if (clash && d.sameEntry(fName, fPath)) {
      finishMove(&r, fName, fPath);
      continue;
    }
    // An empty name holds nothing to keep: the move is ended, or made
    // again, as the power cut that parted it left it to be.
    if (clash) {
      switch (emptiedByRepair(&r, fName, backup)) {
        case Emptied::working:
          finishMove(&r, fName, fPath);
          continue;
        case Emptied::backup:
          if ((e = d.removeName(fPath)) != 0) {
            r.tally.fail(failText(kCannotMove, fName + " -> " + fPath, e));
            continue;
          }
          clash = false;
          break;
        case Emptied::none:
          break;
      }
    }
    // Other bytes there are another file that took the name: no copy of
    // the message is made to find that out.
    if (clash && (!mayBeHalfMoved(r) || !sameContent(d, fName, fPath))) {
      clashed(&r, fName, fPath);
      continue;
    }

    // Memory that cannot be had fails this message alone.
    try {
      if ((e = fRead(d, files[i], &m)) != 0) {
        // a correspondent folder named like a message, made by a run
        if (e != EISDIR || !correspondentFolder(&r, m))
          r.tally.fail(failText(kCannotRead, fName, e));
        else
          ++r.progress.skipped;  // no message: nothing stays behind
        continue;
      }
      // A folder named like a message that waits in the batch is met as a
      // run of one message at a time meets it: that message has moved.
      if (awaitsMove(r, m.sum.fTo) || awaitsMove(r, m.sum.fFrom)) {
        commit(&r, &b);
        held = 0;
      }
      long deps[2];
      dateR.assign(m.sum.fDate).append("-R");
      dateS.assign(m.sum.fDate).append("-S");
      const bool to = mProc(m, dateR, m.sum.fTo, &b, &deps[0]);
      const bool from = mProc(m, dateS, m.sum.fFrom, &b, &deps[1]);
      r.progress.copies += (deps[0] >= 0) + (deps[1] >= 0);
      // A writer still at work, or a file written over in place, is not
      // filed from bytes it no longer holds.
      Entry now;
      if (int ie = d.info(m.fd, &now);
          ie != 0 || !sameVersion(now, m.id, r.plan.stableIds)) {
        b.drop(m.fName, deps, 2);
        r.tally.fail(ie != 0 ? failText(kCannotMove, fName, ie)
                             : failText(kCannotMove, fName, kChanged));
      } else if (clash) {
        if (to && from && halfMoved(&r, m, deps, fPath))
          finishMove(&r, fName, fPath);
        else
          clashed(&r, fName, fPath);
      } else if (to && from) {
        mMove(m, deps, &r, &b);
      }
      d.close(m.fd);
      m.fd = kNone;
    } catch (const std::bad_alloc&) {
      d.close(m.fd);
      m.fd = kNone;
      r.tally.fail(failText(kCannotRead, fName, ENOMEM));
    }

    if (++held >= limit || b.bytes() >= kBatchBytes) {
      commit(&r, &b);
      held = 0;
    }
  }
  r.progress.read = files.size();
  commit(&r, &b);
  if (open) {
    d.endCopies();
    flushRun(&r);
  }
  d.close(r.backup);
  r.backup = kNone;
  if (open) d.endWork();

  // Messages listed, not already filed, and still in the working folder:
  // a rerun meets them again.
  const size_t gone = r.progress.skipped + static_cast<size_t>(MovCnt);
  const size_t stayed = files.size() > gone ? files.size() - gone : 0;
  if (stayed > 0)
    r.tally.say(std::string(kLeft) + std::to_string(stayed) + "\n");
  r.tally.say(std::string(kAllMoved) + std::to_string(MovCnt) + "\n");
  return r.tally.failures > 0 ? 1 : 0;
}
