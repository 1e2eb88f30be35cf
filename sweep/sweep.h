// The run: name the day's backup folder, list the working directory once,
// file every message not yet in the backup folder, move it there.
#pragma once

#include <string>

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
};

// Makes mFld when it is absent (note "Make Backup Folder: ") and queues
// m's move into it; where moves are copies, m's copy there is made with
// the batch's. False, with a failure note, when the backup folder is not
// there to take it or the copy cannot be made.
bool mMove(const Message& m, const long deps[2], Batch* b,
           std::vector<Move>* moves);

// Files every message of the working directory through d (a DryDisk makes
// no change and tells each copy and move it would make). Returns the exit
// status: 0, or 1 when a failure was told.
int sweep(Disk& d);
