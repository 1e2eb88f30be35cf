// The command line as a user meets it: help and version touch nothing, a dry
// run tells exactly what the real run then does, stray arguments are ignored.
#include <set>
#include <sstream>

#include "tests/harness.h"

// The end-to-end fixture under its own name, so that ctest -R Cli picks out
// these cases.
using CliTest = RunTest;

namespace {

std::string message(const std::string& from, const std::string& to,
                    const std::string& date, const std::string& body) {
  return "Received: from mx.example.org\r\nFrom: " + from + "\r\nTo: " + to +
         "\r\nSubject: " + body + "\r\nDate: " + date + "\r\n\r\n" + body +
         "\r\n";
}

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

std::string withoutDryLines(const std::string& notes) {
  std::string kept;
  for (const std::string& l : lines(notes))
    if (l.rfind("Copy: ", 0) != 0 && l.rfind("Move: ", 0) != 0)
      kept += l + "\n";
  return kept;
}

const std::string kAnn = message("Ann Kay <ann.kay>", "bo.lund",
                                 "Thu, 8 Jan 2015 18:10:28 +0100", "lunch?");

}  // namespace

TEST_F(CliTest, HelpPrintsUsageAndTouchesNothing) {
  put("a.eml", kAnn);
  const Tree before = tree();
  for (const char* args : {"-h", "--help", "-n --help", "--frobnicate -h"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(args), "");
    EXPECT_EQ(0, status);
    const std::string usage = out();
    EXPECT_EQ(0u, usage.rfind("usage: postroom [-n | --dry-run] [-h | --help] "
                              "[--version]\n",
                              0))
        << usage;
    for (const char* option : {"-n, --dry-run", "-h, --help", "--version",
                               "Exit status", "postroom(1)"})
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

  const std::string dry = run("-n");
  const int dryStatus = status;
  EXPECT_EQ(
      dry,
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
          "\nAll Emails Moved: 3\n");
  EXPECT_EQ(1, dryStatus);
  EXPECT_EQ(out(), "");
  ASSERT_EQ(tree(), before) << "the dry run changed the folder";

  // The folder is as it was, so the real run starts from an identical copy.
  const std::string real = run();
  EXPECT_EQ(real, withoutDryLines(dry));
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
  for (const auto& [from, to] : told(dry, "Copy: ")) {
    copied.insert(to);
    ASSERT_EQ(after.count(to), 1u) << to;
    EXPECT_EQ(after.at(to), before.at(from)) << from << " -> " << to;
  }
  EXPECT_EQ(copied, made);
  EXPECT_EQ(told(dry, "Move: "), moved);
  for (const auto& [from, to] : moved) {
    EXPECT_EQ(after.at(to), before.at(from)) << to;
    EXPECT_EQ(after.count(from), 0u) << from << " is still there";
  }
}

// Arguments that mean nothing to postroom change nothing about a run.
TEST_F(CliTest, UnknownArgumentsAreIgnored) {
  const std::string b = backupName();
  for (const char* args : {"", "--frobnicate", "--frobnicate stray -x"}) {
    SCOPED_TRACE(args);
    for (const auto& e : fs::directory_iterator(work)) fs::remove_all(e.path());
    put("a.eml", kAnn);
    EXPECT_EQ(run(args),
              "Make Folder: bo.lund\nMake Folder: ann.kay\n"
              "Make Backup Folder: " +
                  b + "\n\nAll Emails Moved: 1\n");
    EXPECT_EQ(0, status);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(tree(), (Tree{{"bo.lund/", ""},
                            {"bo.lund/2015-01-08-181028-R.eml", kAnn},
                            {"ann.kay/", ""},
                            {"ann.kay/2015-01-08-181028-S.eml", kAnn},
                            {b + "/", ""},
                            {b + "/a.eml", kAnn}}));
  }
}
