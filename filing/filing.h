// Correspondent copies: a message copied into its recipient's and its
// sender's folder, named by its date stamp and role, a batch at a time.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/common.h"
#include "common/disk.h"
#include "common/plan.h"
#include "filing/chains.h"
#include "headers/headers.h"

// *out = FolName + "/" + FileDate + ".eml" for k = 1, else with "-k"
// before ".eml". *out keeps its room. Returns *out.
const std::string& copyName(std::string_view FolName, std::string_view FileDate,
                            long k, std::string* out);

// A copy made in this batch but not yet named.
struct Copy {
  Pending tmp;
  std::string fPath;         // the name it will get: FolName/FileDate[-k].eml
  std::string_view AslName;  // the message it copies (Message::fName)
  unsigned short folLen = 0, dateLen = 0;  // of FolName and FileDate in fPath
  int k = 1;
  bool named = false;
  bool backup = false;   // the message itself, for a move made by copy
  bool dropped = false;  // its message changed: never to be named
};

// The copies of a batch by path: an open table of views into the copies'
// own paths, so a copy costs no memory of its own to find, and emptying it
// for the next batch keeps its room.
class PathTable {
 public:
  bool empty() const { return used_ == 0; }
  // The index stored for path, or nullptr.
  const size_t* find(std::string_view path) const;
  // Stores at for path, which is not in the table and must stay readable
  // until it is erased or the table emptied. Throws std::bad_alloc when
  // the table cannot grow.
  void put(std::string_view path, size_t at);
  // Takes path out of the table, if it is there.
  void erase(std::string_view path);
  void clear();

 private:
  struct Slot {
    std::string_view key;  // data() nullptr: free
    size_t at = 0;
    size_t hash = 0;
  };
  // The slot of path, or the free one where it would go.
  size_t slotOf(std::string_view path, size_t hash) const;
  std::vector<Slot> slots_;  // a power of two of them, at most half used
  size_t used_ = 0;
};

// FolName and FileDate of c.fPath, as copyName built it (a backup copy:
// the folder, and an empty date). Views into c.fPath.
struct CopyParts {
  std::string_view folder, date;
};
CopyParts partsOf(const Copy& c);

// The work held back until it is committed: copies complete but unnamed,
// so that one flush makes them all durable before any is named. The run
// lends it the disk, its plan, its tally of failures, its memo of chains
// and its changed flag, and outlives it. sweep/ uses the member
// functions; the fields are filing's.
struct Batch {
  Batch(Disk& disk, const Plan& plan, Tally& tally, Chains& chains,
        bool* changed)
      : d(disk), plan(plan), tally(tally), chains(chains), changed(*changed) {}
  ~Batch() { clear(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // The existence test as the rest of the run sees it: what the batch will
  // name counts as present (*info then left as it was). info may be null.
  Exists seen(const std::string& path, int* err, Entry* info = nullptr) const;

  // Makes the folder path when it is absent, telling made + path (a note
  // even when making it fails). True when it is there to take names;
  // false, told (failed + path, or "Cannot Check: "), when not; but with
  // tooLong, a path too long for the file system gives false untold and
  // *tooLong true. A folder found or made once is not looked for again in
  // the batch: naming a copy tells one that went meanwhile.
  bool makeFolder(const std::string& path, std::string_view made,
                  std::string_view failed, bool* tooLong = nullptr);

  // Lets go of the copies numbered deps (indices given by mProc or
  // backupCopy, or < 0) that were made for the message AslName: they are
  // never named.
  void drop(std::string_view AslName, const long* deps, size_t n);

  // Copies message m into folder under its own name, for a move made by
  // copy: made and flushed with the batch's copies, but named only by
  // nameBackup. *dep is then its index. False, told ("Cannot Move: "),
  // when it cannot be made.
  bool backupCopy(const Message& m, const std::string& folder, long* dep);

  // Names the batch's copies, all but the backup copies, in order and
  // marks each one named; copies that fail are told. Before a copy is
  // named its data is durable, as the plan's data flush makes it (a failed
  // flush of the whole file system names none). Where the plan flushes
  // names, the folders that received them are flushed next (then one
  // file, where the plan wants one); a failure there marks their copies
  // unnamed, so that no message leaves on names that may not last. A
  // backup copy whose flush failed is let go.
  void nameCopies();

  // True when the copy numbered i (an index given by mProc or backupCopy)
  // got its name, or i < 0: there is no copy to wait for.
  bool named(long i) const;

  // Gives backup copy i its name, never replacing: the same bytes already
  // under it are taken for the copy. 0, or the errno, told (ECANCELED,
  // untold, for a copy whose flush failed).
  int nameBackup(long i);

  // Flushes backup copy i through the handle it is open by: 0 or the errno.
  int flushBackup(long i);

  // Copied data held unnamed, in bytes.
  size_t bytes() const { return held; }

  // Lets every copy go (an unnamed one is gone) and empties the batch.
  void clear();

  Disk& d;  // every change and look-up goes through it
  const Plan& plan;
  Tally& tally;
  Chains& chains;  // what the run knows of numbered names, across batches
  bool& changed;   // a folder made, a copy named or a message moved
  // Called after each copy is named or let go: a batch may take long to
  // commit, and the run shows that it goes on. May be empty.
  std::function<void()> tick;
  std::deque<Copy> copies;  // grows without moving what it holds
  PathTable byPath;         // copies[i].fPath -> i
  // found or made by makeFolder
  std::unordered_set<std::string, NameHash> folders;
  size_t held = 0;
};

// True when s can stand as one path component: not empty, not "." or
// "..", no "/", "\" or NUL byte.
bool usable(std::string_view s);

// Files the copy of message m as FolName/FileDate.eml: makes the folder
// when it is absent (note "Make Folder: "); makes nothing when a
// byte-identical copy stands under the name or one of its numbered
// successors FileDate-2.eml, FileDate-3.eml, ...; else makes the copy,
// unnamed, under the first free one of these names. True when the copy is
// in place or needs none; *dep is then the index in b->copies of the copy
// it relies on, -1 when an identical copy stands on disk, or kNoCopy.
// False, with a failure note, otherwise. A name that is not usable, or
// that is too long for the file system, makes nothing and is told as a
// failure ("Cannot Copy: ...: not a usable name"), yet gives true with
// kNoCopy: that copy can never be made.
constexpr long kNoCopy = -2;
bool mProc(const Message& m, const std::string& FileDate,
           const std::string& FolName, Batch* b, long* dep);
