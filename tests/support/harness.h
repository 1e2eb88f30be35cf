// End-to-end harness: each test runs the built postroom in a fresh
// temporary working directory and compares everything it left behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;

// Whether the program under test makes Linux's own calls (copy_file_range,
// linkat, renameat2, syncfs, O_TMPFILE), which a test fails by name through
// strace: the portable build and Windows make none, and have no strace.
constexpr bool kLinuxCalls = POSTROOM_LINUX_CALLS;
constexpr const char* kNoLinuxCalls =
    "this build makes none of Linux's own calls for strace to fail by name";

// path -> bytes; a folder is "name/" -> "", a symbolic link "name@" -> target.
using Tree = std::map<std::string, std::string>;

struct RunTest : testing::Test {
  fs::path start, root, work;
  int status = -1;
  int pid = -1;  // of the run begin() started
#ifdef _WIN32
  void* proc = nullptr;  // its process handle
#endif

  void SetUp() override;
  void TearDown() override;  // keeps the folder of a failed test, and says so

  // Writes bytes to name (relative to the working directory).
  void put(const std::string& name, const std::string& bytes);
  // Runs postroom with args (a shell word list, may be empty) in the
  // working directory; returns its standard error and sets status.
  // prefix is put before the command (an environment setting, strace ...).
  // On Windows there is no shell: args are split as sh would split words
  // in quotes, and prefix may only hold NAME=VALUE settings.
  std::string run(const std::string& args = "", const std::string& prefix = "");
  // run() in two halves: begin() returns once the run has started, finish()
  // waits for it to end, then returns and sets what run() does.
  void begin(const std::string& args = "", const std::string& prefix = "");
  std::string finish();
  // Standard output of the last run.
  std::string out() const;
  // Everything under the working directory, read whole.
  Tree tree() const;
  // Lays t (as tree() gives it, links aside) in the working directory.
  void lay(const Tree& t);
};

// The file or folder at rel (a '/'-separated path) of the source tree.
fs::path sourcePath(const std::string& rel);

// The shared inbox of tests/support/inbox, the one the Python sweeps file.
Tree sharedInbox();

// Everything under top, read whole, leaving out the entry named skip (and
// what it holds).
Tree treeOf(const fs::path& top, const std::string& skip = "");

// "~MovedEmails " + today's local date: the backup folder of a run now.
std::string backupName();

// The bytes of a file.
std::string slurp(const fs::path& p);

// A message: "Received: x", the header lines of headers (each ending in
// "\r\n"), a blank line, body and "\r\n".
std::string messageOf(const std::string& headers,
                      const std::string& body = "hi");
// messageOf with From, To and Date lines (no Date line when date is empty).
std::string message(const std::string& from, const std::string& to,
                    const std::string& date, const std::string& body = "hi");
