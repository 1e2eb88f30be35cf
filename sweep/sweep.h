// The run: name the day's backup folder, list the working directory once,
// file every message not yet in the backup folder, move it there.
#pragma once

#include <string>
#include <vector>

#include "common/plan.h"
#include "filing/filing.h"

// The run's backup folder, "~MovedEmails YYYY-MM-DD" by the local date at
// its start.
extern std::string mFld;

// Messages moved into the backup folder by this run (or, in a dry run,
// that would be).
extern long MovCnt;

// "~MovedEmails " + the local date now as YYYY-MM-DD, by d's clock.
std::string backupName(Disk& d);

// A message whose copies are in place (or held in the batch), waiting to
// be moved when the batch is committed.
struct Move {
  std::string_view AslName;  // the run's listing holds it
  long deps[2];  // indices of the batch copies it relies on, or -1
  long backup = -1;  // where moves are copies: the index of its own
  Entry named;       // its name as it was opened (Message::named)
};

// The status line of a run that a person watches: shown only where
// standard error is a terminal, once the run has gone on for a second.
struct Progress {
  bool terminal = false;  // standard error is a terminal
  long long start = 0;    // nowMillis() when the run started
  long long drawn = 0;    // nowMillis() when the line was last drawn
  size_t total = 0;       // messages listed
  size_t read = 0;        // of them, looked at
  size_t skipped = 0;     // of them, filed already or no message at all
  size_t copies = 0;      // copies made (or, in a dry run, foretold)
};

// What one run keeps from its start to its end; its batches borrow the
// disk, the plan, the tally, the chains and the changed flag.
struct Run {
  explicit Run(Disk& disk) : d(disk) {}
  Disk& d;
  Plan plan;    // for d.kind(), read once the working folder is open
  Tally tally;  // the exit status is 1 once it counts a failure
  Chains chains;
  bool changed = false;  // a folder made, a copy named or a message moved
  // The backup folder, opened without following a link once it is there
  // (kNone until then), or the errno that kept it from opening.
  Handle backup = kNone;
  int backupErr = 0;
  std::string lastMoved;    // for the flush at the end
  std::vector<Move> moves;  // the batch's, in the order of the listing
  std::string room;         // a name for the face's calls, reused
  Progress progress;
};

// Makes mFld when it is absent (note "Make Backup Folder: ") and queues
// m's move into it in r->moves; where moves are copies, m's copy there is
// made with the batch's. False, with a failure note, when the backup
// folder is not there to take it or the copy cannot be made.
bool mMove(const Message& m, const long deps[2], Run* r, Batch* b);

class DryDisk;

// "Read N of M messages, ..." for p, with moved messages moved, at now
// (nowMillis()): what is read, the copies made, the messages filed and
// left, the rate and, while some are still to read, the time to go. One
// line, without its end.
std::string progressLine(const Progress& p, long moved, long long now);

// Files every message of the working directory through d. A dry run gives
// its DryDisk as dry too (d itself, or a face around it): it makes no
// change and tells each copy and move it would make on standard output.
// Returns the exit status: 0, or 1 when a failure was told.
int sweep(Disk& d, DryDisk* dry = nullptr);
