// A face for tests: every call goes to the face it wraps, but the count-th
// call of one kind fails with a chosen errno, before it is made, or after
// it has taken effect (a failure told of a change that happened anyway).
// It shows, in the program's own process and on every platform, that a
// run that meets such a failure at any point loses nothing. Flushes are
// counted and logged but never reach the disk: what they make durable is
// for the crash sweep to show, and a test that makes thousands of runs
// must not wait on the drive for each.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/disk_wrapper.h"

// The calls that can be made to fail. An existsMany counts as one exists
// per name.
enum class Call {
  openWork, lockWork, list, exists, makeDir, openRead, read, readAt, info,
  makeCopy, nameCopy, openFolder, moveStart, moveEnd, finishMove, flushAll,
  flush, flushData, flushFolder, flushIn, kCount
};

// The name of a call, for a test's message.
const char* callName(Call c);

// One call the face saw, in the order it saw them.
struct Seen {
  Call call;
  // The path or name the call was given; for a call given only a handle,
  // the path or name it was opened (or, for a copy, is to be named) under.
  // existsMany is logged as one exists of "folder/name" per name.
  std::string arg;
  Handle h = kNone;     // the handle the call was given or opened, else kNone
  bool failed = false;  // it answered an error, planned or not
};

class FaultDisk final : public DiskWrapper {
 public:
  // Fails the count-th call (from 1) of kind with err; count 0 fails none.
  FaultDisk(Disk& real, Call kind, int count, int err, bool after = false)
      : DiskWrapper(real),
        failing_(kind),
        count_(count),
        err_(err),
        after_(after) {}

  // Batches of at most n messages (0: as the wrapped face says), so that a
  // small inbox commits more than once.
  void batches(std::size_t n) { batch_ = n; }
  // Moves made as copies, as on a file system without hard links.
  void copyMoves() { byCopy_ = true; }
  // Moves made by a link and an unlink, as where a rename that refuses to
  // replace is refused: moveStart links, moveEnd is the face's own.
  void linkMoves() { byLink_ = true; }
  // k told as the kind of the working folder's file system, whatever it
  // is: the run then takes that kind's plan.
  void reportKind(FsKind k) {
    kind_ = k;
    kindSet_ = true;
  }
  // A planned failure of moveEnd is met inside the face, its removal of
  // the working name failing, so that what the face then does with the
  // backup name is what the run is left with.
  void failInFace() { inFace_ = true; }
  // Runs act right before the count-th call (from 1) of kind c is made:
  // what another program may do to the folder at that moment.
  void hook(Call c, int count, std::function<void()> act) {
    hookCall_ = c;
    hookCount_ = count;
    hook_ = std::move(act);
  }
  // Calls of kind c made so far.
  int made(Call c) const { return made_[static_cast<int>(c)]; }
  // True once the failure has been given.
  bool fired() const { return fired_; }
  // Every call of the kinds above made so far, oldest first.
  const std::vector<Seen>& log() const { return log_; }

  int openWork() override;
  int lockWork(bool shared, bool wait) override;
  FsKind kind() override { return kindSet_ ? kind_ : real_.kind(); }
  std::size_t batchLimit() override {
    return batch_ != 0 ? batch_ : real_.batchLimit();
  }

  int list(const std::string& folder, bool (*keep)(std::string_view),
           Names* names) override;
  Exists exists(const std::string& path, int* err, Entry* info) override;
  void existsMany(const std::string& folder,
                  const std::vector<std::string>& names,
                  std::vector<Look>* out) override;
  Exists existsIn(Handle h, const std::string& name, int* err,
                  Entry* info) override;
  int makeDir(const std::string& path) override;

  int openRead(const std::string& path, bool nofollow, Handle* h) override;
  int openReadIn(Handle h, const std::string& name, bool nofollow,
                 Handle* f) override;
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
  bool movesByCopy() override { return byCopy_ || real_.movesByCopy(); }
  int moveStart(const std::string& from, Handle h, const std::string& to,
                bool* linked) override;
  int moveEnd(const std::string& from, Handle h,
              const std::string& to) override;
  int finishMove(const std::string& from, const std::string& to) override;

  // The flushes answer 0 (or the planned failure) without reaching the disk.
  int flushAll() override;
  int flush(Handle h) override;
  int flushData(Handle h) override;
  int flushFolder(const std::string& path) override;
  int flushIn(Handle h, const std::string& name) override;

 private:
  // err_ when this call of kind c is the one to fail before it is made.
  int before(Call c);
  // The outcome e of a call made, or err_ when it is to fail after it.
  int after(Call c, int e);
  // Logs the call c on arg and h that answered e; returns e.
  int note(Call c, const std::string& arg, Handle h, int e);
  // The name h was opened under ("" when unknown).
  std::string nameOf(Handle h) const;

  Call failing_;
  int count_, err_;
  bool after_;
  bool fired_ = false;
  bool pendingAfter_ = false;
  bool byCopy_ = false;
  bool byLink_ = false;
  bool inFace_ = false;
  bool kindSet_ = false;
  FsKind kind_ = FsKind::other;
  std::size_t batch_ = 0;
  Call hookCall_ = Call::kCount;
  int hookCount_ = 0;
  std::function<void()> hook_;
  std::array<int, static_cast<int>(Call::kCount)> made_{};
  std::vector<Seen> log_;
  std::map<Handle, std::string> names_;  // open handle -> its name
};
