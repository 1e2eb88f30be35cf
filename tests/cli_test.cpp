// The command line as a user meets it: help and version touch nothing, a dry
// run tells what the real run then does, an argument the program does not
// know touches nothing, a folder given is the one filed, and closed or
// broken standard streams never reach the messages.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "tests/support/harness.h"

// The end-to-end fixture under its own name, so that ctest -R Cli picks out
// these cases.
using CliTest = RunTest;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) v.push_back(l);
  return v;
}

// The lines of notes that start with lead, with lead cut off, split at " -> ".
std::set<std::pair<std::string, std::string>> told(const std::string& notes,
                                                   const std::string& lead) {
  std::set<std::pair<std::string, std::string>> got;
  for (const std::string& l : lines(notes)) {
    if (l.rfind(lead, 0) != 0) continue;
    const size_t arrow = l.find(" -> ");
    EXPECT_NE(arrow, std::string::npos) << l;
    if (arrow == std::string::npos) continue;
    got.emplace(l.substr(lead.size(), arrow - lead.size()),
                l.substr(arrow + 4));
  }
  return got;
}

// The lines of notes that are (dry, true) or are not (false) a dry run's
// plan, "Copy: " and "Move: ".
std::string dryLines(const std::string& notes, bool dry) {
  std::string kept;
  for (const std::string& l : lines(notes))
    if ((l.rfind("Copy: ", 0) == 0 || l.rfind("Move: ", 0) == 0) == dry)
      kept += l + "\n";
  return kept;
}

std::string withoutDryLines(const std::string& notes) {
  return dryLines(notes, false);
}

const std::string kAnn = message("Ann Kay <ann.kay>", "bo.lund",
                                 "Thu, 8 Jan 2015 18:10:28 +0100", "lunch?");

const std::string kUsage =
    "usage: postroom [-n | --dry-run] [-h | --help] [--version] [--] "
    "[FOLDER]\n";

// A prefix for run() that starts postroom with these redirections of its
// own, made after the harness's.
std::string redirected(const std::string& redirections) {
  return "sh -c 'exec \"$0\" \"$@\" " + redirections + "'";
}

// t with message name (under folder dir, "" or ending in "/") filed: its
// copies under stamp in the folders of to and from, the message itself in
// the backup folder b of dir.
Tree filed(Tree t, const std::string& dir, const std::string& name,
           const std::string& to, const std::string& from,
           const std::string& stamp, const std::string& b) {
  const std::string m = t.at(dir + name);
  t.erase(dir + name);
  t.insert({{dir + to + "/", ""},
            {dir + to + "/" + stamp + "-R.eml", m},
            {dir + from + "/", ""},
            {dir + from + "/" + stamp + "-S.eml", m},
            {dir + b + "/", ""},
            {dir + b + "/" + name, m}});
  return t;
}

}  // namespace

TEST_F(CliTest, HelpPrintsUsageAndTouchesNothing) {
  put("a.eml", kAnn);
  const Tree before = tree();
  for (const char* args :
       {"-h", "--help", "-n --help", "-h --frobnicate", "a b -h"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(args), "");
    EXPECT_EQ(0, status);
    const std::string usage = out();
    EXPECT_EQ(0u, usage.rfind(kUsage, 0)) << usage;
    for (const char* option : {"-n, --dry-run", "-h, --help", "--version",
                               "--  ", "Exit status", "postroom(1)"})
      EXPECT_NE(usage.find(option), std::string::npos) << option;
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(CliTest, VersionPrintsTheProjectVersionAndTouchesNothing) {
  put("a.eml", kAnn);
  const Tree before = tree();
  for (const char* args : {"--version", "-n --version", "--version --help"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(args), "");
    EXPECT_EQ(0, status);
    EXPECT_EQ(out(), "postroom " POSTROOM_VERSION "\n");
    EXPECT_EQ(tree(), before);
  }
}

// One folder with every kind of outcome: a clash with an older copy, a
// message identical to another of the same run, an identical copy already
// on disk, new folders, no backup folder yet, a file where a folder must go,
// and a folder named like a message.
TEST_F(CliTest, DryRunTellsWhatTheRunThenDoes) {
  const std::string a = kAnn;
  const std::string older = message("Ann Kay <ann.kay>", "bo.lund",
                                    "Thu, 8 Jan 2015 18:10:28 +0100", "other");
  const std::string c = message("Cy Moss <cy.moss>", "Ann Kay <ann.kay>",
                                "Fri, 9 Jan 2015 08:02:11 +0100", "re: lunch");
  const std::string d =
      message("ann.kay", "dee.fox", "Sat, 10 Jan 2015 12:00:00 +0000", "hello");
  put("a.eml", a);
  put("b.eml", a);
  put("c.eml", c);
  put("d.eml", d);
  fs::create_directory(work / "e.eml");
  fs::create_directory(work / "bo.lund");
  put("bo.lund/2015-01-08-181028-R.eml", older);
  fs::create_directory(work / "cy.moss");
  put("cy.moss/2015-01-09-080211-S.eml", c);
  put("dee.fox", "a file, not a folder\n");
  put("notes.txt", "not a message\n");
  const std::string b = backupName();
  const Tree before = tree();

  // The plan and the notes as they come, then each on its own stream.
  const std::string plan =
      "Copy: a.eml -> bo.lund/2015-01-08-181028-R-2.eml\n"
      "Make Folder: ann.kay\n"
      "Copy: a.eml -> ann.kay/2015-01-08-181028-S.eml\n"
      "Make Backup Folder: " +
      b +
      "\n"
      "Move: a.eml -> " +
      b +
      "/a.eml\n"
      "Move: b.eml -> " +
      b +
      "/b.eml\n"
      "Copy: c.eml -> ann.kay/2015-01-09-080211-R.eml\n"
      "Move: c.eml -> " +
      b +
      "/c.eml\n"
      "Cannot Check: dee.fox/2015-01-10-120000-R.eml: Not a directory\n"
      "Copy: d.eml -> ann.kay/2015-01-10-120000-S.eml\n"
      "Cannot Read: e.eml: Is a directory\n"
      "Messages Left: 2\n"
      "\nAll Emails Moved: 3\n";
  const std::string dry = run("-n");
  const int dryStatus = status;
  EXPECT_EQ(dry, withoutDryLines(plan));
  EXPECT_EQ(out(), dryLines(plan, true));
  EXPECT_EQ(1, dryStatus);
  ASSERT_EQ(tree(), before) << "the dry run changed the folder";

  // The folder is as it was, so the real run starts from an identical copy.
  const std::string real = run();
  EXPECT_EQ(real, dry);
  EXPECT_EQ(status, dryStatus);
  const Tree after = tree();
  EXPECT_EQ(after, (Tree{{"ann.kay/", ""},
                         {"ann.kay/2015-01-08-181028-S.eml", a},
                         {"ann.kay/2015-01-09-080211-R.eml", c},
                         {"ann.kay/2015-01-10-120000-S.eml", d},
                         {"bo.lund/", ""},
                         {"bo.lund/2015-01-08-181028-R.eml", older},
                         {"bo.lund/2015-01-08-181028-R-2.eml", a},
                         {"cy.moss/", ""},
                         {"cy.moss/2015-01-09-080211-S.eml", c},
                         {"d.eml", d},
                         {"dee.fox", "a file, not a folder\n"},
                         {"e.eml/", ""},
                         {"notes.txt", "not a message\n"},
                         {b + "/", ""},
                         {b + "/a.eml", a},
                         {b + "/b.eml", a},
                         {b + "/c.eml", c}}));

  // Each "Copy:" line names a file the real run made, holding the bytes of
  // the message it names, and the real run made no copy that was not told;
  // each "Move:" line likewise names a message the real run moved.
  std::set<std::string> made, copied;
  std::set<std::pair<std::string, std::string>> moved;
  for (const auto& [path, bytes] : after) {
    if (before.count(path) != 0 || path.back() == '/') continue;
    if (path.rfind(b + "/", 0) == 0)
      moved.emplace(path.substr(b.size() + 1), path);
    else
      made.insert(path);
  }
  for (const auto& [from, to] : told(plan, "Copy: ")) {
    copied.insert(to);
    ASSERT_EQ(after.count(to), 1u) << to;
    EXPECT_EQ(after.at(to), before.at(from)) << from << " -> " << to;
  }
  EXPECT_EQ(copied, made);
  EXPECT_EQ(told(plan, "Move: "), moved);
  for (const auto& [from, to] : moved) {
    EXPECT_EQ(after.at(to), before.at(from)) << to;
    EXPECT_EQ(after.count(from), 0u) << from << " is still there";
  }
}

// Each row starts from the same folder: a message here, one in the folder
// "sub", one in a folder named "-n". Options are known or refused whole,
// and an operand is the folder to file.
TEST_F(CliTest, ArgumentsChooseTheFolderOrAreRefused) {
  const std::string b = backupName();
  const std::string cy = message("Cy Moss <cy.moss>", "dee.fox",
                                 "Fri, 9 Jan 2015 08:02:11 +0100", "re: lunch");
  const std::string eve =
      message("eve.lin", "fay.orr", "Sat, 10 Jan 2015 12:00:00 +0000", "hi");
  const Tree before = {{"a.eml", kAnn},
                       {"sub/", ""},
                       {"sub/b.eml", cy},
                       {"-n/", ""},
                       {"-n/c.eml", eve}};
  const std::string here =
      "Make Folder: bo.lund\nMake Folder: ann.kay\nMake Backup Folder: " + b +
      "\n\nAll Emails Moved: 1\n";
  // A dry run's notes are the run's; its plan is on standard output.
  const std::string planHere =
      "Copy: a.eml -> bo.lund/2015-01-08-181028-R.eml\n"
      "Copy: a.eml -> ann.kay/2015-01-08-181028-S.eml\n"
      "Move: a.eml -> " +
      b + "/a.eml\n";
  const std::string inSub =
      "Make Folder: dee.fox\nMake Folder: cy.moss\nMake Backup Folder: " + b +
      "\n\nAll Emails Moved: 1\n";
  const std::string planInSub =
      "Copy: b.eml -> dee.fox/2015-01-09-080211-R.eml\n"
      "Copy: b.eml -> cy.moss/2015-01-09-080211-S.eml\n"
      "Move: b.eml -> " +
      b + "/b.eml\n";
  const std::string inDashN =
      "Make Folder: fay.orr\nMake Folder: eve.lin\nMake Backup Folder: " + b +
      "\n\nAll Emails Moved: 1\n";
  const Tree filedHere =
      filed(before, "", "a.eml", "bo.lund", "ann.kay", "2015-01-08-181028", b);
  const Tree filedSub = filed(before, "sub/", "b.eml", "dee.fox", "cy.moss",
                              "2015-01-09-080211", b);
  const Tree filedDashN = filed(before, "-n/", "c.eml", "fay.orr", "eve.lin",
                                "2015-01-10-120000", b);
  auto unknown = [](const std::string& arg) {
    return "Unknown option: " + arg + "\n" + kUsage;
  };
  struct Case {
    std::string args, notes;
    int status;
    Tree after;
    std::string plan = "";  // on standard output
  };
  const Case cases[] = {
      {"", here, 0, filedHere},
      {"--", here, 0, filedHere},
      {"-n", here, 0, before, planHere},
      {"--dry-run", here, 0, before, planHere},
      {"-n -n", here, 0, before, planHere},
      {"sub", inSub, 0, filedSub},
      {"-n sub", inSub, 0, before, planInSub},
      {"sub --dry-run", inSub, 0, before, planInSub},
      {"./sub/", inSub, 0, filedSub},
      {"-- -n", inDashN, 0, filedDashN},  // "--" ends the options
      // mistyped options run nothing
      {"--dryrun", unknown("--dryrun"), 2, before},
      {"--dry", unknown("--dry"), 2, before},
      {"-v", unknown("-v"), 2, before},
      {"-nh", unknown("-nh"), 2, before},
      {"-N", unknown("-N"), 2, before},
      {"-", unknown("-"), 2, before},
      {"--dry-run=yes", unknown("--dry-run=yes"), 2, before},
      {"-n --frobnicate", unknown("--frobnicate"), 2, before},
      {"sub -x", unknown("-x"), 2, before},
      {"--frobnicate -h", unknown("--frobnicate"), 2, before},
      {"'-\x1b[2J'", unknown("-\\x1b[2J"), 2, before},  // shown escaped
      // one folder at most, and one that can be entered
      {"sub sub", "Unexpected argument: sub\n" + kUsage, 2, before},
      {"sub -- -n", "Unexpected argument: -n\n" + kUsage, 2, before},
      {"missing", "Cannot Enter: missing: No such file or directory\n", 1,
       before},
      {"a.eml", "Cannot Enter: a.eml: Not a directory\n", 1, before},
      {"''", "Cannot Enter: : No such file or directory\n", 1, before},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    work = root / ("row" + std::to_string(++row));
    fs::create_directory(work);
    for (const auto& [path, bytes] : before)
      if (path.back() == '/')
        fs::create_directory(work / path);
      else
        put(path, bytes);
    EXPECT_EQ(run(c.args), c.notes);
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(out(), c.plan);
    EXPECT_EQ(tree(), c.after);
  }
}

// The text asked for is the whole result: one that cannot be written is a
// failure.
TEST_F(CliTest, HelpOrVersionThatCannotBeWrittenIsAFailure) {
  put("a.eml", kAnn);
  const Tree before = tree();
  for (const char* args : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(args, redirected(">/dev/full")),
              "Cannot Write: standard output: No space left on device\n");
    EXPECT_EQ(1, status);
    EXPECT_EQ(tree(), before);
  }
}

// A dry run's plan that cannot be kept is told once, however many of its
// lines are lost, and the run's notes are all there.
TEST_F(CliTest, DryRunPlanThatCannotBeWrittenIsToldOnce) {
  put("a.eml", kAnn);
  put("b.eml", message("Cy Moss <cy.moss>", "bo.lund",
                       "Fri, 9 Jan 2015 08:02:11 +0100", "re: lunch"));
  const Tree before = tree();
  EXPECT_EQ(run("-n", redirected(">/dev/full")),
            "Make Folder: bo.lund\nCannot Write: standard output: No space "
            "left on device\nMake Folder: ann.kay\nMake Backup Folder: " +
                backupName() +
                "\nMake Folder: cy.moss\n\nAll Emails Moved: 2\n");
  EXPECT_EQ(1, status);
  EXPECT_EQ(tree(), before);
}

// Started with 0, 1 or 2 closed, as a cron job or a service may be: no file
// the run opens may take one of them and receive the notes.
TEST_F(CliTest, ClosedStandardStreamsNeverReceiveNotes) {
  const std::string b = backupName();
  const std::string cy = message("Cy Moss <cy.moss>", "bo.lund",
                                 "Fri, 9 Jan 2015 08:02:11 +0100", "re: lunch");
  const std::string notes =
      "Make Folder: bo.lund\nMake Folder: ann.kay\nMake Backup Folder: " + b +
      "\nMake Folder: cy.moss\n\nAll Emails Moved: 2\n";
  struct Case {
    std::string prefix, notes;
    int status;
  };
  const Case cases[] = {
      {redirected("<&- >&- 2>&-"), "", 0},
      {redirected(">&- 2>&-"), "", 0},
      {redirected("2>&-"), "", 0},
      {redirected("<&- >&-"), notes, 0},
      {redirected("<&-"), notes, 0},
      // where /dev/null cannot stand in, nothing is run
      {"ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -P /dev/null "
       "-e inject=openat:error=EACCES " +
           redirected("<&-"),
       "Cannot Open: /dev/null: Permission denied\n", 1},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    work = root / ("row" + std::to_string(++row));
    fs::create_directory(work);
    put("a.eml", kAnn);
    put("c.eml", cy);
    const Tree before = tree();
    EXPECT_EQ(run("", c.prefix), c.notes);
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(out(), "");
    if (c.status != 0) {
      EXPECT_EQ(tree(), before);
      continue;
    }
    EXPECT_EQ(tree(), (Tree{{"bo.lund/", ""},
                            {"bo.lund/2015-01-08-181028-R.eml", kAnn},
                            {"bo.lund/2015-01-09-080211-R.eml", cy},
                            {"ann.kay/", ""},
                            {"ann.kay/2015-01-08-181028-S.eml", kAnn},
                            {"cy.moss/", ""},
                            {"cy.moss/2015-01-09-080211-S.eml", cy},
                            {b + "/", ""},
                            {b + "/a.eml", kAnn},
                            {b + "/c.eml", cy}}));
  }
}

// Standard error a pipe nobody reads any more, as in "postroom 2>&1 | head
// -3" once head is done: the notes are lost, the filing is not, and the
// exit status still tells the failure.
TEST_F(CliTest, ClosedPipeOnStandardErrorDoesNotStopTheRun) {
  const std::string b = backupName();
  const std::string cy = message("Cy Moss <cy.moss>", "dee.fox",
                                 "Fri, 9 Jan 2015 08:02:11 +0100", "re: lunch");
  const std::string z = message("zed.quill", "bo.lund/x",
                                "Sat, 10 Jan 2015 12:00:00 +0000", "no copy");
  put("a.eml", kAnn);
  put("c.eml", cy);
  put("z.eml", z);
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  ::close(p[0]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // whatever the test runner was given
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 ||
        ::dup2(p[1], 2) < 0 || ::chdir(work.c_str()) != 0)
      ::_exit(126);
    ::execl(POSTROOM_BIN, POSTROOM_BIN, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[1]);
  ASSERT_GT(pid, 0);
  int s = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &s, 0));
  ASSERT_TRUE(WIFEXITED(s)) << "ended by signal " << WTERMSIG(s);
  EXPECT_EQ(1, WEXITSTATUS(s));
  EXPECT_EQ(tree(), (Tree{{"bo.lund/", ""},
                          {"bo.lund/2015-01-08-181028-R.eml", kAnn},
                          {"ann.kay/", ""},
                          {"ann.kay/2015-01-08-181028-S.eml", kAnn},
                          {"dee.fox/", ""},
                          {"dee.fox/2015-01-09-080211-R.eml", cy},
                          {"cy.moss/", ""},
                          {"cy.moss/2015-01-09-080211-S.eml", cy},
                          {"zed.quill/", ""},
                          {"zed.quill/2015-01-10-120000-S.eml", z},
                          {b + "/", ""},
                          {b + "/a.eml", kAnn},
                          {b + "/c.eml", cy},
                          {b + "/z.eml", z}}));
}

// A folder its user may not write in, as an unprivileged user (root may
// write anywhere): the dry run foretells each failure of the real run, the
// rights it lacks and the message it may not read. Once with the backup
// folder there, once with it still to be made.
TEST_F(CliTest, DryRunForetellsWhatTheUserMayNotDo) {
  const std::string b = backupName();
  const std::string user =
      ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups"
                       : "";
  const std::string cy = message("Cy Moss <cy.moss>", "dee.fox",
                                 "Fri, 9 Jan 2015 08:02:11 +0100", "re: lunch");
  const std::string eve =
      message("eve.lin", "bo.lund", "Sat, 10 Jan 2015 12:00:00 +0000", "hello");
  const std::string hal =
      message("hal.ito", "bo.lund", "Sun, 11 Jan 2015 12:00:00 +0000", "moved");
  const std::string denied = ": Permission denied\n";
  // a: its sender's folder must be made; c: its recipient's folder may not
  // be written; e: both copies fine, the move refused; h: a move cut short
  // by an earlier run, to be finished by unlinking; u: unreadable.
  const std::string start =
      "Copy: a.eml -> bo.lund/2015-01-08-181028-R.eml\n"
      "Make Folder: ann.kay\n"
      "Cannot Make Folder: ann.kay" +
      denied + "Cannot Copy: c.eml -> dee.fox/2015-01-09-080211-R.eml" +
      denied +
      "Copy: c.eml -> cy.moss/2015-01-09-080211-S.eml\n"
      "Copy: e.eml -> bo.lund/2015-01-10-120000-R.eml\n"
      "Copy: e.eml -> eve.lin/2015-01-10-120000-S.eml\n";
  struct Case {
    bool backup;  // the backup folder stands, writable
    std::string dry;
  };
  const Case cases[] = {
      {true, start + "Cannot Move: h.eml -> " + b + "/h.eml" + denied +
                 "Cannot Read: u.eml" + denied + "Cannot Move: e.eml -> " + b +
                 "/e.eml" + denied +
                 "Messages Left: 5\n\nAll Emails Moved: 0\n"},
      {false, start + "Make Backup Folder: " + b +
                  "\nCannot Make Backup Folder: " + b + denied +
                  "Cannot Read: u.eml" + denied +
                  "Messages Left: 4\n\nAll Emails Moved: 0\n"},
  };
  fs::permissions(root, fs::perms(0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backup ? "backup folder there" : "no backup folder");
    work = root / (c.backup ? "with" : "without");
    fs::create_directory(work);
    put("a.eml", kAnn);
    put("c.eml", cy);
    put("e.eml", eve);
    put("u.eml", "From: x\r\nTo: y\r\n\r\nunreadable\r\n");
    for (const char* d : {"bo.lund", "cy.moss", "eve.lin", "dee.fox"})
      fs::create_directory(work / d);
    if (c.backup) {
      put("h.eml", hal);
      fs::create_directory(work / b);
      fs::create_hard_link(work / "h.eml", work / b / "h.eml");
      fs::permissions(work / b, fs::perms(0777));
    }
    for (const char* d : {"bo.lund", "cy.moss", "eve.lin"})
      fs::permissions(work / d, fs::perms(0777));
    for (const auto& e : fs::directory_iterator(work))
      if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0644));
    fs::permissions(work / "u.eml", fs::perms(0));
    fs::permissions(work / "dee.fox", fs::perms(0555));
    fs::permissions(work, fs::perms(0555));
    const Tree before = tree();

    const std::string dry = run("-n", user);
    const int dryStatus = status;
    EXPECT_EQ(dry, withoutDryLines(c.dry));
    EXPECT_EQ(out(), dryLines(c.dry, true));
    EXPECT_EQ(1, dryStatus);
    EXPECT_EQ(tree(), before) << "the dry run changed the folder";

    EXPECT_EQ(run("", user), dry);
    EXPECT_EQ(status, dryStatus);
    Tree want = before;
    want.insert({{"bo.lund/2015-01-08-181028-R.eml", kAnn},
                 {"cy.moss/2015-01-09-080211-S.eml", cy},
                 {"bo.lund/2015-01-10-120000-R.eml", eve},
                 {"eve.lin/2015-01-10-120000-S.eml", eve}});
    EXPECT_EQ(tree(), want);

    fs::permissions(work, fs::perms(0755));  // so that it can be removed
    fs::permissions(work / "dee.fox", fs::perms(0755));
    fs::permissions(work / "u.eml", fs::perms(0644));
  }
}
