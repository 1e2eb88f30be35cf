/*
 * RunTest gives each test a fresh temporary root holding a "work" directory, which is also the
 * current directory while the test runs. begin starts POSTROOM_BIN through a shell in work, with
 * stdout and stderr sent to files in root. finish waits for that child, sets status and returns
 * its stderr. treeOf turns a directory into a Tree so whole results can be compared at once.
 */
#include "tests/harness.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

void RunTest::SetUp() {
  start = fs::current_path();
  std::string t = testing::TempDir() + "postroom-XXXXXX";
  ASSERT_NE(::mkdtemp(t.data()), nullptr);
  root = t;
  work = root / "work";
  fs::create_directory(work);
  fs::current_path(work);
}

void RunTest::TearDown() {
  fs::current_path(start);
  // On failure the root is kept and its path printed, so the files can be inspected.
  if (HasFailure()) {
    std::fprintf(stderr, "kept %s\n", root.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
}

void RunTest::put(const std::string& name, const std::string& bytes) {
  std::ofstream f(work / name, std::ios::binary);
  f << bytes;
  ASSERT_TRUE(f.good()) << name;
}

std::string RunTest::run(const std::string& args, const std::string& prefix) {
  begin(args, prefix);
  return finish();
}

void RunTest::begin(const std::string& args, const std::string& prefix) {
  // prefix and args go into the shell line unquoted, so a prefix such as "ulimit -v 200000 &&" or
  // environment assignments takes effect.
  std::string cmd = "cd '" + work.string() + "' && " + prefix + " '" +
                    POSTROOM_BIN + "' " + args + " </dev/null >'" +
                    (root / "stdout").string() + "' 2>'" +
                    (root / "stderr").string() + "'";
  pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0) << "cannot start " << cmd;
}

std::string RunTest::finish() {
  int s = 0;
  if (pid <= 0 || ::waitpid(pid, &s, 0) != pid) {
    ADD_FAILURE() << "no run to wait for";
    status = -1;
  } else {
    // A signal is reported as a shell reports it: SIGKILL (9) gives 137.
    status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
  }
  // Resetting pid makes a second finish without begin fail instead of waiting again.
  pid = -1;
  return slurp(root / "stderr");
}

std::string RunTest::out() const { return slurp(root / "stdout"); }

Tree treeOf(const fs::path& top, const std::string& skip) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(top);
       it != fs::recursive_directory_iterator(); ++it) {
    // lexically: fs::relative would resolve a link to where it points
    std::string rel = it->path().lexically_relative(top).string();
    // The skipped entry is neither recorded nor descended into.
    if (rel == skip) {
      it.disable_recursion_pending();
      continue;
    }
    // Links are checked first, because is_directory follows a link to a directory.
    if (it->is_symlink())
      t[rel + "@"] = fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      t[rel + "/"] = "";
    else
      t[rel] = slurp(it->path());
  }
  return t;
}

Tree RunTest::tree() const { return treeOf(work); }

std::string backupName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  return std::string("~MovedEmails ") + day;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}
