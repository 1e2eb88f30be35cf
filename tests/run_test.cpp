/*
 * Whole runs of the filing program, each in a fresh working folder: a test lays messages with put
 * or lay, starts the program with run() (whose second argument is a shell prefix such as rmdir,
 * strace or ulimit), then compares the notes it prints, the exit status left in status, and the
 * tree left behind. A filed message gets a copy in its first recipient's folder (-R) and its
 * sender's folder (-S), stamped from its Date, and the message itself moves into the folder named
 * by backupName(). The notes end with a blank line and an "All Emails Moved" count, and status is
 * 1 whenever anything was told. Tests that loop over cases point work at a new folder for each
 * case, so no case sees another's files.
 */
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/disk.h"
#include "tests/support/harness.h"

// The basic path: folders come in recipient-then-sender order, and the backup folder is made when
// the first move needs it. The Date "Thu, 8 Jan 2015 18:10:28 +0100 (CET)" gives the stamp
// 2015-01-08-181028: the clock time as written, with no shift for its offset.
TEST_F(RunTest, FilesOneMessage) {
  // To names two people, yet the expected tree has no cy.moss folder, so only the first recipient
  // gets a copy; the Received line before From shows headers are found below the first line.
  const std::string m =
      "Received: x\r\nFrom: Ann Kay <ann.kay>\r\nTo: bo.lund, cy.moss\r\n"
      "Date: Thu, 8 Jan 2015 18:10:28 +0100 (CET)\r\n\r\nhi\r\n";
  put("a.eml", m);
  const std::string b = backupName();
  EXPECT_EQ(run(),
            "Make Folder: bo.lund\nMake Folder: ann.kay\n"
            "Make Backup Folder: " +
                b + "\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), (Tree{{"bo.lund/", ""},
                          {"bo.lund/2015-01-08-181028-R.eml", m},
                          {"ann.kay/", ""},
                          {"ann.kay/2015-01-08-181028-S.eml", m},
                          {b + "/", ""},
                          {b + "/a.eml", m}}));
}

namespace {

// The walk-through message is shared by several tests below, and walked(b) is the tree it leaves
// once it is filed.
const std::string kWalk = messageOf(
    "From: Ann Kay <ann.kay>\r\nTo: bo.lund, cy.moss\r\n"
    "Date: Thu, 8 Jan 2015 18:10:28 +0100 (CET)\r\n");

// The tree the walk-through message a.eml leaves once it is filed.
Tree walked(const std::string& b) {
  // In a Tree, a folder is a name ending in "/" with empty bytes.
  return {{"bo.lund/", ""}, {"bo.lund/2015-01-08-181028-R.eml", kWalk},
          {"ann.kay/", ""}, {"ann.kay/2015-01-08-181028-S.eml", kWalk},
          {b + "/", ""},    {b + "/a.eml", kWalk}};
}

// Only the two folders' notes: the backup folder's line sits in a different place from test to
// test, so each test adds it itself.
const std::string kWalkNotes = "Make Folder: bo.lund\nMake Folder: ann.kay\n";

}  // namespace

TEST_F(RunTest, EmptyFolderMakesNothing) {
  // With nothing to file no backup folder is made, and the run counts as a success.
  EXPECT_EQ(run(), "\nAll Emails Moved: 0\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), Tree{});
}

// A working directory removed from under the run lists as empty; that is
// a folder that could not be listed, not one with nothing to file.
TEST_F(RunTest, RemovedWorkingDirectoryIsAFailure) {
#ifdef _WIN32
  GTEST_SKIP() << "no shell under Windows to remove the working folder as the "
                  "run starts";
#endif
  // The prefix runs in the shell just before the program, so the folder is gone by the time the
  // run lists it. ENOENT then turns into a failure with status 1, which keeps it apart from
  // EmptyFolderMakesNothing.
  EXPECT_EQ(run("", "rmdir \"$PWD\" &&"),
            "Cannot List: .: No such file or directory\n"
            "\nAll Emails Moved: 0\n");
  EXPECT_EQ(1, status);
  // The run does not make the working folder again.
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(RunTest, OnlyNamesEndingInEmlAreMessages) {
  const std::string m = messageOf(
      "From: ann.kay\r\nTo: bo.lund\r\nDate: Thu, 8 Jan 2015 18:10:28 "
      "+0100\r\n");
  // Every name here stays where it is: the match is on a lowercase ".eml" at the very end, so
  // "a.EML", "a.eml.bak" and "a.emlx" are skipped, as are names too short to hold the suffix.
  const Tree others = {{"a.EML", m}, {"a.eml.bak", m}, {"a.emlx", m},
                       {"eml", m},   {"a", m},         {"ab", m},
                       {"abc", m}};
  for (const auto& [name, bytes] : others) put(name, bytes);
  // ".eml", with an empty stem, is still a message and gets filed.
  put(".eml", m);
  const std::string b = backupName();
  EXPECT_EQ(run(),
            "Make Folder: bo.lund\nMake Folder: ann.kay\n"
            "Make Backup Folder: " +
                b + "\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(0, status);
  Tree want = others;
  want.insert({{"bo.lund/", ""},
               {"bo.lund/2015-01-08-181028-R.eml", m},
               {"ann.kay/", ""},
               {"ann.kay/2015-01-08-181028-S.eml", m},
               {b + "/", ""},
               {b + "/.eml", m}});
  EXPECT_EQ(tree(), want);
}

TEST_F(RunTest, MessagesGoInByteOrderOfTheirNames) {
  const std::string big =
      messageOf("From: y.big\r\nTo: x.big\r\nDate: 1 Jan\r\n");
  const std::string small =
      messageOf("From: y.small\r\nTo: x.small\r\nDate: 2 Jan\r\n");
  put("a.eml", small);
  put("B.eml", big);
  const std::string b = backupName();
  EXPECT_EQ(run(),
            "Make Folder: x.big\nMake Folder: y.big\n"
            "Make Backup Folder: " +
                b +
                "\n"
                "Make Folder: x.small\nMake Folder: y.small\n"
                "\nAll Emails Moved: 2\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), (Tree{{"x.big/", ""},
                          {"x.big/1 Jan-R.eml", big},
                          {"y.big/", ""},
                          {"y.big/1 Jan-S.eml", big},
                          {"x.small/", ""},
                          {"x.small/2 Jan-R.eml", small},
                          {"y.small/", ""},
                          {"y.small/2 Jan-S.eml", small},
                          {b + "/", ""},
                          {b + "/B.eml", big},
                          {b + "/a.eml", small}}));
}

// a.eml's copies already stand, but the backup name holds other bytes. The move is refused with
// EEXIST, a.eml stays, and its copies are not written again, so bo.lund and ann.kay get no Make
// Folder notes. The clash does not stop c.eml from being filed.
TEST_F(RunTest, MessageAlreadyInTheBackupFolderIsToldAndStays) {
  const std::string b = backupName();
  const std::string c = messageOf("From: dee.fox\r\nTo: cy.moss\r\n");
  // a.eml's copies stand, as after a move cut short, but the file under
  // its name in the backup folder is another
  Tree t = walked(b);
  t[b + "/a.eml"] = "an older a.eml";
  t["a.eml"] = kWalk;
  lay(t);
  put("c.eml", c);
  EXPECT_EQ(run(), "Cannot Move: a.eml -> " + b +
                       "/a.eml: File exists\n"
                       "Make Folder: cy.moss\nMake Folder: dee.fox\n"
                       "Messages Left: 1\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(1, status);
  t["cy.moss/"] = "";
  // c.eml has no Date, so NotFound stands in as its stamp.
  t["cy.moss/NotFound-R.eml"] = c;
  t["dee.fox/"] = "";
  t["dee.fox/NotFound-S.eml"] = c;
  t[b + "/c.eml"] = c;
  EXPECT_EQ(tree(), t);
}

// The display name "Ann" is dropped, so sender and recipient are the same address: one folder
// holds both the -R and the -S copy.
TEST_F(RunTest, OneFolderForSenderAndRecipientAlike) {
  const std::string m = messageOf(
      "From: ann.kay\r\nTo: Ann <ann.kay>\r\n"
      "Date: Thu, 8 Jan 2015 18:10:28 +0100\r\n");
  put("a.eml", m);
  const std::string b = backupName();
  EXPECT_EQ(run(), "Make Folder: ann.kay\nMake Backup Folder: " + b +
                       "\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), (Tree{{"ann.kay/", ""},
                          {"ann.kay/2015-01-08-181028-R.eml", m},
                          {"ann.kay/2015-01-08-181028-S.eml", m},
                          {b + "/", ""},
                          {b + "/a.eml", m}}));
}

// Without headers, both the folder and the stamp are NotFound.
TEST_F(RunTest, MessageWithoutHeadersFilesUnderNotFound) {
  const std::string m = "just a body\r\n";
  put("a.eml", m);
  const std::string b = backupName();
  EXPECT_EQ(run(), "Make Folder: NotFound\nMake Backup Folder: " + b +
                       "\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), (Tree{{"NotFound/", ""},
                          {"NotFound/NotFound-R.eml", m},
                          {"NotFound/NotFound-S.eml", m},
                          {b + "/", ""},
                          {b + "/a.eml", m}}));
}

// A sender, recipient or stamp that cannot name a folder or a file: that
// copy can never be made, so the message moves without it, and the copy
// missing from its folder is told. (A file name can never hold a NUL.)
TEST_F(RunTest, UnusableNameIsToldAndTheMessageMovesWithoutThatCopy) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Windows refuses names Linux takes (run_win_test has its own)";
#endif
  const std::string b = backupName();
  const std::string d = "Thu, 8 Jan 2015 18:10:28 +0100";
  const std::string moved = "Make Backup Folder: " + b + "\n";
  const std::string end = "\nAll Emails Moved: 1\n";
  const std::string no = ": not a usable name\n";
  const std::string r = "2015-01-08-181028-R.eml",
                    s = "2015-01-08-181028-S.eml";
  // copy is the one copy expected to exist; name defaults to m.eml and is overridden only in the
  // last case.
  struct Case {
    std::string from, to, date;
    std::string copy;  // the one copy made, or ""
    std::string notes;
    std::string name = "m.eml";
  };
  // The recipient's copy is always tried before the sender's. In the first case bo.lund is made
  // and then a/b is refused. "<.>" gives "." (the working folder itself) and ".." its parent, and
  // both are refused. Control bytes are written as \x escapes in the notes, as the NUL and ESC
  // cases show. Every case still moves the message, yet ends with status 1.
  const Case cases[] = {
      {"a/b", "bo.lund", d, "bo.lund/" + r,
       "Make Folder: bo.lund\nCannot Copy: m.eml -> a/b/" + s + no + moved +
           end},
      {"ann.kay", "a\\b", d, "ann.kay/" + s,
       "Cannot Copy: m.eml -> a\\b/" + r + no + "Make Folder: ann.kay\n" +
           moved + end},
      {"ann.kay", "", d, "ann.kay/" + s,
       "Cannot Copy: m.eml -> /" + r + no + "Make Folder: ann.kay\n" + moved +
           end},
      {"..", "<.>", d, "",
       "Cannot Copy: m.eml -> ./" + r + no + "Cannot Copy: m.eml -> ../" + s +
           no + moved + end},
      {"ann.kay", std::string("bo\0kay", 6), d, "ann.kay/" + s,
       "Cannot Copy: m.eml -> bo\\x00kay/" + r + no + "Make Folder: ann.kay\n" +
           moved + end},
      // only white space, trimmed away
      {" \t ", "\xC2\xA0\xE3\x80\x80", d, "",
       "Cannot Copy: m.eml -> /" + r + no + "Cannot Copy: m.eml -> /" + s + no +
           moved + end},
      // a Date without a comma is used as it stands
      {"dee.fox", "eve.lin", "2002/09/14 Sat 02:29:32 CDT", "",
       "Cannot Copy: m.eml -> eve.lin/2002/09/14 Sat 02:29:32 CDT-R.eml" + no +
           "Cannot Copy: m.eml -> dee.fox/2002/09/14 Sat 02:29:32 CDT-S.eml" +
           no + moved + end},
      {"dee.fox", "eve.lin", std::string("8 Jan\0 2015", 11), "",
       "Cannot Copy: m.eml -> eve.lin/8 Jan\\x00 2015-R.eml" + no +
           "Cannot Copy: m.eml -> dee.fox/8 Jan\\x00 2015-S.eml" + no + moved +
           end},
      {"a/b", "bo.lund", d, "bo.lund/" + r,
       "Make Folder: bo.lund\nCannot Copy: \\x1b[1mm.eml -> a/b/" + s + no +
           moved + end,
       "\x1b[1mm.eml"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(
        testing::PrintToString(c.from + " | " + c.to + " | " + c.date));
    // Each case gets its own folder, rowN under root, so copies and backups from earlier cases do
    // not affect it.
    work = root / ("row" + std::to_string(++row));
    fs::create_directory(work);
    const std::string m = messageOf("From: " + c.from + "\r\nTo: " + c.to +
                                    "\r\nDate: " + c.date + "\r\n");
    put(c.name, m);
    EXPECT_EQ(run(), c.notes);
    EXPECT_EQ(1, status);
    Tree want = {{b + "/", ""}, {b + "/" + c.name, m}};
    if (!c.copy.empty())
      want.insert({{c.copy.substr(0, c.copy.find('/') + 1), ""}, {c.copy, m}});
    EXPECT_EQ(tree(), want);
  }
}

// One message uses bare LF line ends; the other has From on its very first line with no Received
// line before it. Both must be read.
TEST_F(RunTest, BareLineFeedsAndFirstLineHeadersAreRead) {
  const std::string lf =
      "Received: x\nFrom: Ann Kay <ann.kay>\nTo: bo.lund\n"
      "Date: Thu, 8 Jan 2015 18:10:28 +0100\n\nhi\n";
  const std::string first =
      "From: cy.moss\r\nTo: dee.fox\r\n"
      "Date: Fri, 9 Jan 2015 07:00:00 +0000\r\n\r\nhi\r\n";
  put("a.eml", lf);
  put("b.eml", first);
  const std::string b = backupName();
  EXPECT_EQ(run(),
            "Make Folder: bo.lund\nMake Folder: ann.kay\n"
            "Make Backup Folder: " +
                b +
                "\n"
                "Make Folder: dee.fox\nMake Folder: cy.moss\n"
                "\nAll Emails Moved: 2\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), (Tree{{"bo.lund/", ""},
                          {"bo.lund/2015-01-08-181028-R.eml", lf},
                          {"ann.kay/", ""},
                          {"ann.kay/2015-01-08-181028-S.eml", lf},
                          {"dee.fox/", ""},
                          {"dee.fox/2015-01-09-070000-R.eml", first},
                          {"cy.moss/", ""},
                          {"cy.moss/2015-01-09-070000-S.eml", first},
                          {b + "/", ""},
                          {b + "/a.eml", lf},
                          {b + "/b.eml", first}}));
}

TEST_F(RunTest, TakenCopyNameGivesTheNextNumber) {
#ifdef _WIN32
  GTEST_SKIP()
      << "no FIFOs, nor symbolic links without privilege, under Windows";
#endif
  const std::string d = "Date: Thu, 8 Jan 2015 18:10:28 +0100\r\n";
  const std::string a =
      messageOf("From: ann.kay\r\nTo: bo.lund\r\n" + d, "one");
  const std::string c =
      messageOf("From: cy.moss\r\nTo: bo.lund\r\n" + d, "two");
  // Each taken name is passed over: R holds other bytes, R-2 is a folder, R-3 a dangling symlink
  // and R-4 a FIFO. So a's copy lands at R-5 and c's at R-6.
  fs::create_directory("bo.lund");
  put("bo.lund/2015-01-08-181028-R.eml", "another one");
  fs::create_directory("bo.lund/2015-01-08-181028-R-2.eml");
  fs::create_symlink("gone", "bo.lund/2015-01-08-181028-R-3.eml");
  ASSERT_EQ(0, ::mkfifo("bo.lund/2015-01-08-181028-R-4.eml", 0666));
  // an empty copy and one cut short, as a power cut on a share leaves them,
  // are no copies of the message
  const std::string cut = a.substr(0, a.size() - 3);
  fs::create_directory("ann.kay");
  // On the sender side, an empty file and a cut-short one do not count as copies, so a's S copy
  // goes to S-3, not to either of them.
  put("ann.kay/2015-01-08-181028-S.eml", "");
  put("ann.kay/2015-01-08-181028-S-2.eml", cut);
  put("a.eml", a);
  put("c.eml", c);
  const std::string b = backupName();
  // Only cy.moss is a new folder; bo.lund and ann.kay already exist and get no Make Folder note.
  EXPECT_EQ(run(), "Make Backup Folder: " + b +
                       "\nMake Folder: cy.moss\n\nAll Emails Moved: 2\n");
  EXPECT_EQ(0, status);
  // tree() would block reading the FIFO
  EXPECT_TRUE(fs::is_fifo("bo.lund/2015-01-08-181028-R-4.eml"));
  fs::remove("bo.lund/2015-01-08-181028-R-4.eml");
  EXPECT_EQ(tree(), (Tree{{"bo.lund/", ""},
                          {"bo.lund/2015-01-08-181028-R.eml", "another one"},
                          {"bo.lund/2015-01-08-181028-R-2.eml/", ""},
                          {"bo.lund/2015-01-08-181028-R-3.eml@", "gone"},
                          {"bo.lund/2015-01-08-181028-R-5.eml", a},
                          {"bo.lund/2015-01-08-181028-R-6.eml", c},
                          {"ann.kay/", ""},
                          {"ann.kay/2015-01-08-181028-S.eml", ""},
                          {"ann.kay/2015-01-08-181028-S-2.eml", cut},
                          {"ann.kay/2015-01-08-181028-S-3.eml", a},
                          {"cy.moss/", ""},
                          {"cy.moss/2015-01-08-181028-S.eml", c},
                          {b + "/", ""},
                          {b + "/a.eml", a},
                          {b + "/c.eml", c}}));
}

// An existing file with the same bytes counts as the copy. a's R copy is found at R-2, so no R-3
// is written, and its S copy is found at S.
TEST_F(RunTest, IdenticalCopyIsNeverWrittenAgain) {
  const std::string d = "Date: Thu, 8 Jan 2015 18:10:28 +0100\r\n";
  const std::string m = messageOf("From: ann.kay\r\nTo: bo.lund\r\n" + d);
  const std::string n = messageOf("From: ann.kay\r\nTo: cy.moss\r\n" + d);
  fs::create_directory("bo.lund");
  fs::create_directory("ann.kay");
  put("bo.lund/2015-01-08-181028-R.eml", "another one");
  put("bo.lund/2015-01-08-181028-R-2.eml", m);
  put("ann.kay/2015-01-08-181028-S.eml", m);
  put("a.eml", m);
  // b.eml has the same bytes as a.eml and reuses the same copies.
  put("b.eml", m);  // the same bytes again, in the same batch
  put("c.eml", n);
  // d.eml's copies match c's while those are still unnamed in the batch, so cy.moss ends with a
  // single R copy and ann.kay with a single S-2.
  put("d.eml", n);  // meets c's copies before they have a name
  const std::string b = backupName();
  EXPECT_EQ(run(), "Make Backup Folder: " + b +
                       "\nMake Folder: cy.moss\n\nAll Emails Moved: 4\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), (Tree{{"bo.lund/", ""},
                          {"bo.lund/2015-01-08-181028-R.eml", "another one"},
                          {"bo.lund/2015-01-08-181028-R-2.eml", m},
                          {"ann.kay/", ""},
                          {"ann.kay/2015-01-08-181028-S.eml", m},
                          {"ann.kay/2015-01-08-181028-S-2.eml", n},
                          {"cy.moss/", ""},
                          {"cy.moss/2015-01-08-181028-R.eml", n},
                          {b + "/", ""},
                          {b + "/a.eml", m},
                          {b + "/b.eml", m},
                          {b + "/c.eml", n},
                          {b + "/d.eml", n}}));
}

TEST_F(RunTest, FileWhereAFolderMustGoKeepsTheMessageUntilARerun) {
  const std::string b = backupName();
  struct Case {
    std::string obstacle, notes;
    Tree left;          // besides the obstacle and a.eml
    std::string rerun;  // the notes once the obstacle is gone
  };
  // In the first case bo.lund is a file, so the check of the R copy fails with ENOTDIR; ann.kay's
  // copy is still made but the message stays. In the second the backup name is a file, and nothing
  // is copied at all. On the rerun, ann.kay's leftover copy already matches, so it gets no Make
  // Folder note.
  const Case cases[] = {
      {"bo.lund",
       "Cannot Check: bo.lund/2015-01-08-181028-R.eml: Not a directory\n"
       "Make Folder: ann.kay\nMessages Left: 1\n\nAll Emails Moved: 0\n",
       {{"ann.kay/", ""}, {"ann.kay/2015-01-08-181028-S.eml", kWalk}},
       "Make Folder: bo.lund\nMake Backup Folder: " + b +
           "\n\nAll Emails Moved: 1\n"},
      {b,
       "Cannot Check: " + b +
           "/a.eml: Not a directory\n"
           "Messages Left: 1\n\nAll Emails Moved: 0\n",
       {},
       kWalkNotes + "Make Backup Folder: " + b + "\n\nAll Emails Moved: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.obstacle);
    work = root / ("in the way of " + c.obstacle);
    fs::create_directory(work);
    put("a.eml", kWalk);
    put(c.obstacle, "in the way");
    EXPECT_EQ(run(), c.notes);
    EXPECT_EQ(1, status);
    Tree want = c.left;
    want.insert({{"a.eml", kWalk}, {c.obstacle, "in the way"}});
    EXPECT_EQ(tree(), want);

    // The rerun runs in the same folder, with the obstacle gone, and must reach the plain walked
    // tree.
    fs::remove(work / c.obstacle);
    EXPECT_EQ(run(), c.rerun);
    EXPECT_EQ(0, status);
    EXPECT_EQ(tree(), walked(b));
  }
}

TEST_F(RunTest, UnreadableMessageIsToldAndStays) {
#ifdef _WIN32
  GTEST_SKIP()
      << "no FIFOs, nor symbolic links without privilege, under Windows";
#endif
  // Each kind of unreadable entry is told and kept. The folder fails with EISDIR. The FIFO fails
  // with "No such device" instead of blocking the run. The symlink is refused even though it ends
  // in .eml. a.eml is filed regardless, leaving three messages.
  put("a.eml", kWalk);
  fs::create_directory("d.eml");
  ASSERT_EQ(0, ::mkfifo("f.eml", 0666));
  fs::create_symlink("gone", "l.eml");
  const std::string b = backupName();
  EXPECT_EQ(run(),
            kWalkNotes + "Make Backup Folder: " + b +
                "\n"
                "Cannot Read: d.eml: Is a directory\n"
                "Cannot Read: f.eml: No such device\n"
                "Cannot Read: l.eml: a symbolic link, not a saved message\n"
                "Messages Left: 3\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(1, status);
  EXPECT_TRUE(fs::is_fifo("f.eml"));
  fs::remove("f.eml");  // tree() would block reading it
  Tree want = walked(b);
  want.insert({{"d.eml/", ""}, {"l.eml@", "gone"}});
  EXPECT_EQ(tree(), want);
}

// Failures of single system calls, made by strace; every row starts afresh
// with the walk-through message alone.
TEST_F(RunTest, FailedCallsKeepTheMessageAndNoPartialCopy) {
  // These cases need strace and the Linux system calls the strace filters name.
  if (!kLinuxCalls) GTEST_SKIP() << kNoLinuxCalls;
  const std::string b = backupName();
  const std::string r = "a.eml -> bo.lund/2015-01-08-181028-R.eml: ";
  const std::string s = "a.eml -> ann.kay/2015-01-08-181028-S.eml: ";
  const std::string made = kWalkNotes + "Make Backup Folder: " + b + "\n";
  const std::string filed = made + "\nAll Emails Moved: 1\n";
  // Both copies fail after their folders are made, so the folders stay with no copy in them.
  const std::string uncopied = "Make Folder: bo.lund\nCannot Copy: " + r +
                               "Input/output error\n"
                               "Make Folder: ann.kay\nCannot Copy: " +
                               s +
                               "Input/output error\n"
                               "Messages Left: 1\n\nAll Emails Moved: 0\n";
  const Tree folders = {{"a.eml", kWalk}, {"bo.lund/", ""}, {"ann.kay/", ""}};
  Tree copied = folders;
  copied.insert({{"bo.lund/2015-01-08-181028-R.eml", kWalk},
                 {"ann.kay/2015-01-08-181028-S.eml", kWalk}});
  // The copies never got names, but the backup folder was already made.
  Tree unnamed = folders;
  unnamed.insert({b + "/", ""});
  Tree unmoved = copied;
  unmoved.insert({b + "/", ""});
  struct Case {
    std::string strace, notes;  // strace's options
    int status;
    Tree left;
  };
  // The when=N suffix fails only the Nth matching call. syncfs when=1 is the flush that comes
  // before the copies are named, and leaves unnamed. When=2 is the last flush, after the move:
  // everything is in place, yet status is 1. The mkdir at when=4 is the backup folder's, so the
  // copies stand while the message does not move.
  const Case cases[] = {
      {"-e inject=copy_file_range:error=EIO", uncopied, 1, folders},
      {"-e inject=copy_file_range:error=EXDEV -e inject=pwrite64:error=EIO",
       uncopied, 1, folders},
      {"-e inject=linkat:error=EIO",
       made + "Cannot Copy: " + r + "Input/output error\nCannot Copy: " + s +
           "Input/output error\nMessages Left: 1\n\nAll Emails Moved: 0\n",
       1, unnamed},
      {"-e inject=syncfs:error=EIO:when=1",
       made + "Cannot Flush: .: Input/output error\nMessages Left: 1\n\nAll "
              "Emails Moved: 0\n",
       1, unnamed},
      // the last flush, after the move: all is done but may not last
      {"-e inject=syncfs:error=EIO:when=2",
       made + "Cannot Flush: .: Input/output error\n\nAll Emails Moved: 1\n", 1,
       walked(b)},
      // the first folder made is the lock's, then bo.lund and ann.kay
      {"-e 'inject=?mkdir,?mkdirat:error=ENOSPC:when=4'",
       made + "Cannot Make Backup Folder: " + b +
           ": No space left on device\nMessages Left: 1\n\nAll Emails Moved: "
           "0\n",
       1, copied},
      {"-e inject=renameat2:error=EEXIST",
       made + "Cannot Move: a.eml -> " + b +
           "/a.eml: File exists\n"
           "Messages Left: 1\n\nAll Emails Moved: 0\n",
       1, unmoved},
      {"-e inject=getdents64:error=EIO",
       "Cannot List: .: Input/output error\n\nAll Emails Moved: 0\n",
       1,
       {{"a.eml", kWalk}}},
      // refused or interrupted calls that have a way round
      {"-e inject=copy_file_range:error=EXDEV", filed, 0, walked(b)},
      {"-e inject=copy_file_range:error=EINTR:when=1", filed, 0, walked(b)},
      {"-e inject=renameat2:error=EINVAL", filed, 0, walked(b)},
      // no unnamed files on this file system: hidden files are made
      // instead. The O_TMPFILE open is the seventh in the working folder
      // (-P): after the folder itself, the lock's folder, twice (the lock
      // and the clean-up), the backup folder looked for, a.eml and bo.lund.
      {"-P . -e inject=openat:error=EOPNOTSUPP:when=7", filed, 0, walked(b)},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strace);
    work = root / ("row" + std::to_string(++row));
    fs::create_directory(work);
    put("a.eml", kWalk);
    // LeakSanitizer cannot work under ptrace(2)
    const std::string strace =
        "ASAN_OPTIONS=detect_leaks=0 strace -f "
        "--quiet=attach,personality,exit,path-resolution -o /dev/null ";
    EXPECT_EQ(run("", strace + c.strace), c.notes);
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(tree(), c.left);
  }
}

// A run started while another holds the folder says why it waits, then
// files as soon as the other is done.
TEST_F(RunTest, RunThatMustWaitSaysSo) {
  put("a.eml", kWalk);
  // held as a run holds it, through the same face
  Disk& d = realDisk();
  ASSERT_EQ(0, d.openWork());
  ASSERT_EQ(0, d.lockWork(false, false));
  // What the lock makes, where it is a file's, is never read: a close of
  // any of its descriptors would let the lock go.
  auto unheld = [&] {
    Tree t;
    // Names starting ".postroom-" are left out, so before and after compare only what filing would
    // change.
    for (auto& [name, bytes] : treeOf(work, kTmpDir))
      if (!name.starts_with(".postroom-")) t[name] = bytes;
    return t;
  };
  const Tree before = unheld();
  // begin() starts the run without waiting for it; finish() below collects its notes and status.
  begin();
  const std::string waiting =
      "Waiting for another postroom run in this folder\n";
  std::string told;
  // Poll stderr every 10 ms, for at most 1000 tries (about 10 s), until the waiting line has fully
  // arrived.
  for (int i = 0; i < 1000 && told.size() < waiting.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    told = slurp(root / "stderr");
  }
  EXPECT_EQ(told, waiting);
  // While the lock is held, nothing may be filed.
  EXPECT_EQ(unheld(), before) << "filed while the folder was held";
  d.endCopies();  // where the lock is a file's, it goes with its folder
  d.endWork();
  const std::string b = backupName();
  // The waiting line comes first, then the ordinary notes of a full filing.
  EXPECT_EQ(finish(), waiting + kWalkNotes + "Make Backup Folder: " + b +
                          "\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), walked(b));
}

// Each copy holds a descriptor until its batch is named: under a low limit
// the batches shrink, and every message is still filed.
TEST_F(RunTest, LowDescriptorLimitStillFilesEveryMessage) {
#ifdef _WIN32
  GTEST_SKIP() << "no ulimit under Windows";
#endif
  const std::string b = backupName();
  std::string notes;
  Tree want = {{b + "/", ""}};
  // Thirty messages, each going to its own pair of folders, rN and sN.
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    const std::string m =
        messageOf("From: s" + n + "\r\nTo: r" + n +
                  "\r\nDate: Thu, 8 Jan 2015 18:10:28 +0100\r\n");
    // The zero padding (m00 to m09) makes byte order follow numeric order, so the notes come in
    // the order they are built here.
    const std::string name = (i < 10 ? "m0" : "m") + n + ".eml";
    put(name, m);
    notes += "Make Folder: r" + n + "\nMake Folder: s" + n + "\n";
    if (i == 0) notes += "Make Backup Folder: " + b + "\n";
    want.insert({{"r" + n + "/", ""},
                 {"r" + n + "/2015-01-08-181028-R.eml", m},
                 {"s" + n + "/", ""},
                 {"s" + n + "/2015-01-08-181028-S.eml", m},
                 {b + "/" + name, m}});
  }
  // Thirty messages with two copies each would hold 60 descriptors in a single batch, well over
  // the 40 allowed. Batches must shrink for every message to be filed.
  EXPECT_EQ(run("", "ulimit -n 40 &&"), notes + "\nAll Emails Moved: 30\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), want);
}
