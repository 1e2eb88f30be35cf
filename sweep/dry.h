// The face of a run that changes nothing (-n): it reads through the face
// it wraps, foretells each change by the rights of the run's user, tells
// each copy and move it would make, and keeps what it would have made
// visible to the existence test, as a real run would meet it.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/disk_wrapper.h"

class DryDisk final : public DiskWrapper {
 public:
  explicit DryDisk(Disk& real) : DiskWrapper(real) {}

  // The run's tally, lent by sweep for the run: the plan's lines clear its
  // status line, and a plan that cannot be written is told through it.
  Tally* tally = nullptr;

  // Always shared: a run that changes nothing may run beside another.
  int lockWork(bool, bool wait) override { return real_.lockWork(true, wait); }
  void beginCopies() override {}
  void endCopies() override {}

  Exists exists(const std::string& path, int* err, Entry* info) override;
  void existsMany(const std::string& folder,
                  const std::vector<std::string>& names,
                  std::vector<Look>* out) override;
  Exists existsIn(Handle h, const std::string& name, int* err,
                  Entry* info) override;
  int makeDir(const std::string& path) override;
  int removeName(const std::string& path) override;

  int openRead(const std::string& path, bool nofollow, Handle* h) override;
  int openReadIn(Handle h, const std::string& name, bool nofollow,
                 Handle* f) override;
  void close(Handle h) override;

  // A copy it would make is told (on standard output), and stands for its
  // message: the handle is the message opened again, the hidden name the
  // message's name.
  int makeCopy(const std::string& from, Handle src, std::uint64_t size,
               std::string_view head, const std::string& folder,
               const std::string& fPath, Pending* p) override;
  int nameCopy(Pending* p, const std::string& path) override;
  void dropCopy(Pending* p) override;

  int openFolder(const std::string& path, Handle* h) override;
  // Tells the move (on standard output), when its user may make it.
  void willMove(const std::string& from, const std::string& folder,
                const std::string& to) override;
  // A move is told as one however the real run makes it.
  bool movesByCopy() override { return false; }
  int moveStart(const std::string& from, Handle h, const std::string& to,
                bool* linked) override;
  int moveEnd(const std::string&, Handle, const std::string&) override {
    return 0;
  }
  int finishMove(const std::string& from, const std::string& to) override;

  int flushAll() override { return 0; }
  int flush(Handle) override { return 0; }
  int flushData(Handle) override { return 0; }
  int flushFolder(const std::string&) override { return 0; }
  int flushIn(Handle, const std::string&) override { return 0; }

 private:
  // Writes a line of the plan to standard output; the first write that
  // fails is told, and the run's exit status becomes 1.
  void tell(const std::string& line);
  // The path of a folder this face opened; empty for another handle.
  std::string folderOf(Handle h) const;
  // 0 when its user may move a message of the working folder into folder.
  int mayMove(const std::string& folder);

  std::unordered_set<std::string> folders_;  // made, in effect
  std::unordered_map<std::string, std::string> copies_;  // name -> message
  std::unordered_map<Handle, std::string> opened_;       // folders by handle
  Handle nextOwn_ = -2;  // handles of folders that exist only here
  bool outFailed_ = false;  // a line of the plan could not be written
};
