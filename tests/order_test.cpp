// The order of a run's calls, kind of file system by kind: the fault face
// tells the run which kind it stands on and how its moves are made, and
// its log is read back call by call against what that kind needs: the
// copies' data flushed before they are named, the folders that got names
// flushed before a message leaves on them, the second step of a move only
// after a flush of the backup folder that succeeded, moves by copy where
// there are no hard links, the run's last flush after its last move. A
// failed flush or second step must leave every message under one file for
// the next run to finish.
#include <chrono>
#include <map>
#include <set>

#include "common/names.h"
#include "tests/support/disk_fault.h"
#include "tests/support/harness.h"
#include "tests/support/in_process.h"

namespace {

enum class Moves { rename, link, copy };
enum class Data { none, all, oneFile, eachCopy, allThenFile };
enum class End { none, all, theNames, allThenFile };

// What one kind of file system needs, written out as the plan's table has
// it, not read from the plan.
struct Row {
  const char* name;
  FsKind kind;
  Moves moves;
  Data data;   // the flush that makes copies' data durable
  bool names;  // each folder that got a name is flushed before a move
  bool file;   // and then one file, after the names and the backup
  End end;
  // the names and the backup folder are written by a flush of everything,
  // which reaches the drive only with the one file's flush after it
  bool byAll = false;
};

const Row kRows[] = {
    {"Journal", FsKind::journal, Moves::rename, Data::all, false, false,
     End::all},
    {"Tmpfs", FsKind::memory, Moves::rename, Data::none, false, false,
     End::none},
    // where the upper layer refuses a rename that does not replace
    {"Overlayfs", FsKind::overlay, Moves::link, Data::all, true, false,
     End::all},
    {"Ntfs3g", FsKind::device, Moves::link, Data::oneFile, true, true,
     End::theNames},
    {"ExfatFuse", FsKind::device, Moves::copy, Data::oneFile, true, true,
     End::theNames},
    {"FatFuse", FsKind::other, Moves::copy, Data::eachCopy, true, true,
     End::theNames},
    {"Sshfs", FsKind::other, Moves::link, Data::eachCopy, true, true,
     End::theNames},
    {"Vfat", FsKind::vfat, Moves::copy, Data::allThenFile, true, true,
     End::allThenFile, true},
    {"Exfat", FsKind::exfat, Moves::copy, Data::allThenFile, true, true,
     End::allThenFile, true},
    {"Ntfs3", FsKind::ntfs3, Moves::rename, Data::allThenFile, true, true,
     End::allThenFile, true},
    // where a share has links, and where it has none
    {"Nfs", FsKind::nfs, Moves::link, Data::eachCopy, true, true,
     End::theNames},
    {"Smb", FsKind::smb, Moves::copy, Data::eachCopy, true, true,
     End::theNames},
};

bool isFlush(Call c) {
  return c == Call::flushAll || c == Call::flush || c == Call::flushData ||
         c == Call::flushFolder || c == Call::flushIn;
}

// Reads the log of a run on row's kind against row, call by call; backup
// is the backup folder's name. Returns the messages that left the working
// folder for good.
std::set<std::string> checkOrder(const Row& row, const std::string& backup,
                                 const std::vector<Seen>& log) {
  std::map<Handle, bool> data;      // copy made -> its data flushed since
  std::set<Handle> written;         // copies written since, not yet flushed
  std::set<Handle> named;           // copies named in the batch
  std::set<std::string> unflushed;  // folders given a name, not flushed
  bool fileSince = true;            // a named file flushed since the last name
  struct Half {
    bool folder = false, file = false;  // flushed since the first step
  };
  std::map<std::string, Half> half;  // messages under both names
  std::set<std::string> gone;
  size_t lastMove = 0;
  const std::string lead = backup + "/";
  for (size_t i = 0; i < log.size(); ++i) {
    const Seen& s = log[i];
    if (s.failed) continue;
    SCOPED_TRACE("call " + std::to_string(i) + ": " + callName(s.call) + " " +
                 s.arg);
    EXPECT_FALSE(row.data == Data::none && isFlush(s.call));
    switch (s.call) {
      case Call::makeCopy:
        data[s.h] = false;
        named.erase(s.h);
        break;
      case Call::flushAll:
        if (row.data == Data::all)
          for (auto& [h, done] : data) done = true;
        if (row.data == Data::allThenFile)
          for (auto& [h, done] : data) written.insert(h);
        if (row.byAll) {
          unflushed.clear();
          fileSince = false;
          for (auto& [m, h] : half) h = {true, false};
        }
        break;
      case Call::flush:
        if (s.arg == backup) {
          for (auto& [m, h] : half) h.folder = true;
          break;
        }
        if (data.count(s.h) == 0) break;
        if (row.data == Data::oneFile)
          for (auto& [h, done] : data) done = true;
        if (row.data == Data::allThenFile) {
          for (Handle w : written) data[w] = true;
          written.clear();
        } else {
          data[s.h] = true;
        }
        if (named.count(s.h) != 0) {
          fileSince = true;
          for (auto& [m, h] : half) h.file = true;
        }
        break;
      case Call::flushData:
        if (data.count(s.h) != 0) data[s.h] = true;
        break;
      case Call::flushFolder:
        unflushed.erase(s.arg);
        break;
      case Call::flushIn:
        if (s.h == kNone || s.arg == ".") break;
        fileSince = true;
        for (auto& [m, h] : half) h.file = true;
        break;
      case Call::nameCopy:
        EXPECT_TRUE(row.data == Data::none ||
                    (data.count(s.h) != 0 && data[s.h]))
            << s.arg << " named before its data was flushed";
        named.insert(s.h);
        if (s.arg.starts_with(lead)) {
          // the message's copy in the backup folder: its first step
          EXPECT_EQ(row.moves, Moves::copy) << "a move by copy on " << row.name;
          EXPECT_TRUE(!row.names || unflushed.empty()) << *unflushed.begin();
          EXPECT_TRUE(!row.file || fileSince) << "no file flushed after names";
          half[s.arg.substr(lead.size())] = Half();
          lastMove = i;
        } else {
          unflushed.insert(parentOf(s.arg));
          fileSince = false;
        }
        break;
      case Call::moveStart:
        EXPECT_NE(row.moves, Moves::copy) << s.arg << " moved, not copied";
        EXPECT_TRUE(!row.names || unflushed.empty())
            << s.arg << " left before " << *unflushed.begin() << " was flushed";
        EXPECT_TRUE(!row.file || fileSince) << "no file flushed after names";
        if (row.moves == Moves::link)
          half[s.arg] = Half();
        else
          gone.insert(s.arg);
        lastMove = i;
        break;
      case Call::moveEnd: {
        EXPECT_NE(row.moves, Moves::rename) << s.arg;
        auto h = half.find(s.arg);
        EXPECT_TRUE(h != half.end()) << s.arg << ": a second step first";
        if (h == half.end()) break;
        EXPECT_TRUE(h->second.folder)
            << s.arg << "'s old name removed before the backup folder's "
            << "flush";
        EXPECT_TRUE(!row.file || h->second.file) << s.arg;
        half.erase(h);
        gone.insert(s.arg);
        lastMove = i;
        break;
      }
      default:
        break;
    }
  }
  // the last flush, after the last move
  bool all = false, folder = false, work = false, file = false;
  bool fileAfterAll = false;
  for (size_t i = lastMove + 1; i < log.size(); ++i) {
    const Seen& s = log[i];
    if (s.failed) continue;
    all = all || s.call == Call::flushAll;
    folder = folder || (s.call == Call::flush && s.arg == backup);
    work = work || (s.call == Call::flushFolder && s.arg == ".");
    file = file || (s.call == Call::flushIn && s.arg != ".");
    fileAfterAll = fileAfterAll || (all && s.call == Call::flushIn &&
                                    s.h != kNone && s.arg != ".");
  }
  const bool moved = !gone.empty();
  EXPECT_TRUE(!moved || row.end != End::all || all)
      << "no flush after the last move";
  EXPECT_TRUE(!moved || row.end != End::allThenFile || fileAfterAll)
      << "no flush of everything, then of a moved message, at the end";
  const bool names = moved && row.end == End::theNames;
  EXPECT_TRUE(!names || folder) << "the backup folder not flushed at the end";
  EXPECT_TRUE(!names || work) << "the working folder not flushed at the end";
  EXPECT_TRUE(!names || file) << "no file flushed at the end";
  return gone;
}

struct OrderTest : RunTest, testing::WithParamInterface<Row> {
  const Row& row = GetParam();
  const std::string b = backupName();
  // Six messages to four people, so that batches of three commit twice,
  // and moves by copy (two to a batch) three times.
  const Tree inbox = {
      {"a.eml",
       message("ann.kay", "bo.lund", "Thu, 8 Jan 2015 18:10:28 +0000")},
      {"b.eml",
       message("ann.kay", "cy.moss", "Fri, 9 Jan 2015 08:00:00 +0000")},
      {"c.eml",
       message("cy.moss", "bo.lund", "Mon, 2 Mar 2015 09:05:07 +0000")},
      {"d.eml",
       message("dee.fox", "ann.kay", "Tue, 3 Mar 2015 10:00:00 +0000")},
      {"e.eml",
       message("bo.lund", "dee.fox", "Wed, 4 Mar 2015 11:00:00 +0000")},
      {"f.eml",
       message("ann.kay", "bo.lund", "Thu, 5 Mar 2015 12:00:00 +0000")},
  };
  // in the test's folder, beside the working folder
  fs::path notes() const { return root / "notes"; }

  // A face for row, failing the count-th call of kind (none for count 0).
  FaultDisk face(Call kind = Call::kCount, int count = 0) {
    FaultDisk d(realDisk(), kind, count, EIO);
    d.batches(3);
    d.reportKind(row.kind);
    if (row.moves == Moves::link) d.linkMoves();
    if (row.moves == Moves::copy) d.copyMoves();
    d.failInFace();
    return d;
  }

  // The tree an undisturbed run leaves, and its log checked; the inbox is
  // laid again afterwards.
  Tree undisturbed(std::vector<Seen>* log) {
    lay(inbox);
    FaultDisk d = face();
    int status = -1;
    const std::string told = sweepWith(d, notes(), &status);
    EXPECT_EQ(status, 0) << told;
    *log = d.log();
    const Tree final = tree();
    fs::current_path(root);
    fs::remove_all(work);
    fs::create_directory(work);
    fs::current_path(work);
    lay(inbox);
    return final;
  }

  // A rerun on the same kind must reach final.
  void rerunReaches(const Tree& final) {
    FaultDisk d = face();
    int status = -1;
    const std::string told = sweepWith(d, notes(), &status);
    EXPECT_EQ(status, 0) << told;
    EXPECT_EQ(tree(), final);
  }
};

// A row by its name, in the test's messages.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

INSTANTIATE_TEST_SUITE_P(Plan, OrderTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& p) {
                           return std::string(p.param.name);
                         });

TEST_P(OrderTest, EveryCallInTheRowsOrder) {
#if !POSTROOM_LINUX_CALLS
  if (row.moves == Moves::rename)
    GTEST_SKIP() << "the portable build has no rename that refuses to "
                    "replace: its moves are a link and an unlink";
#endif
  std::vector<Seen> log;
  const Tree final = undisturbed(&log);
  EXPECT_EQ(checkOrder(row, b, log).size(), inbox.size());
  for (const auto& [name, bytes] : inbox) {
    EXPECT_EQ(final.count(name), 0u) << name << " stayed";
    EXPECT_EQ(final.count(b + "/" + name), 1u) << name << " not moved";
  }
}

// The flush of the backup folder fails in the first batch that moves: no
// working name of that batch may go, each message stays one file under
// both names (or, moved by copy, the message and its whole copy), the
// failure is told, and the next run ends the moves.
TEST_P(OrderTest, FailedFlushOfTheBackupFolderHoldsTheSecondStep) {
  if (row.moves == Moves::rename) GTEST_SKIP() << "moves in one step";
  std::vector<Seen> log;
  const Tree final = undisturbed(&log);
  // where names are written by a flush of everything, the first one after
  // a move's first step stands for the backup folder's
  const Call kind = row.byAll ? Call::flushAll : Call::flush;
  int n = 0;
  bool found = false, stepped = false;
  for (const Seen& s : log) {
    if (s.call == kind && (++n, row.byAll ? stepped : s.arg == b) &&
        (found = true))
      break;
    stepped = stepped || s.call == Call::moveStart ||
              (s.call == Call::nameCopy && s.arg.starts_with(b + "/"));
  }
  ASSERT_TRUE(found) << "no flush of the backup folder";

  FaultDisk d = face(kind, n);
  int status = -1;
  const std::string told = sweepWith(d, notes(), &status);
  ASSERT_TRUE(d.fired());
  EXPECT_EQ(status, 1);
  EXPECT_NE(told.find("Cannot Flush: " + b + ": Input/output error\n"),
            std::string::npos)
      << told;
  // the first step of these came before the failed flush
  std::set<std::string> held;
  bool past = false;
  for (const Seen& s : d.log()) {
    if (s.call == kind && s.failed) past = true;
    if (!past && !s.failed && s.call == Call::moveStart) held.insert(s.arg);
    if (!past && !s.failed && s.call == Call::nameCopy &&
        s.arg.starts_with(b + "/"))
      held.insert(s.arg.substr(b.size() + 1));
  }
  ASSERT_FALSE(held.empty());
  const std::set<std::string> gone = checkOrder(row, b, d.log());
  const Tree now = tree();
  for (const std::string& m : held) {
    EXPECT_EQ(gone.count(m), 0u) << m << " left on an unflushed name";
    EXPECT_EQ(now.count(m), 1u) << m;
    EXPECT_EQ(now.count(b + "/" + m), 1u) << m;
    std::error_code ec;
    if (row.moves == Moves::link) {
      EXPECT_TRUE(fs::equivalent(work / m, work / b / m, ec)) << m;
    } else {
      EXPECT_EQ(now.at(m), now.at(b + "/" + m)) << m;
    }
  }
  rerunReaches(final);
}

// The second step of the first move fails inside the face: the message
// must be left under its working name alone, the failure told, and the
// next run moves it.
TEST_P(OrderTest, FailedSecondStepLeavesOneName) {
  if (row.moves == Moves::rename) GTEST_SKIP() << "moves in one step";
  std::vector<Seen> log;
  const Tree final = undisturbed(&log);
  FaultDisk d = face(Call::moveEnd, 1);
  int status = -1;
  const std::string told = sweepWith(d, notes(), &status);
  ASSERT_TRUE(d.fired());
  std::string m;
  for (const Seen& s : d.log())
    if (s.call == Call::moveEnd && s.failed) m = s.arg;
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(status, 1);
  EXPECT_NE(told.find("Cannot Move: " + m + " -> " + b + "/" + m +
                      ": Input/output error\n"),
            std::string::npos)
      << told;
  const Tree now = tree();
  EXPECT_EQ(now.count(m), 1u) << m << " lost its working name";
  EXPECT_EQ(now.count(b + "/" + m), 0u) << m << " left under two names";
  checkOrder(row, b, d.log());
  rerunReaches(final);
}

// A move by copy parted by a power cut on the kernel's FAT, after the
// disk's repair: an emptied name beside the message holds nothing, so the
// move is ended (the working name emptied) or made again (the backup name
// emptied). An empty working file newer than the backup is not what a
// repair leaves but what a client has just begun to write: told, kept.
TEST_F(RunTest, EmptiedNameOfAPartedMoveIsEndedOrMadeAgain) {
  const std::string b = backupName();
  const std::string m =
      message("ann.kay", "bo.lund", "Thu, 8 Jan 2015 18:10:28 +0000");
  const Tree filed = {{"bo.lund/", ""}, {"bo.lund/2015-01-08-181028-R.eml", m},
                      {"ann.kay/", ""}, {"ann.kay/2015-01-08-181028-S.eml", m},
                      {b + "/", ""},    {b + "/a.eml", m}};
  const std::string clash =
      "Cannot Move: a.eml -> " + b + "/a.eml: File exists\n";
  struct Case {
    const char* name;
    FsKind kind;
    std::string work, backup;  // a.eml's bytes under each name
    int hours;                 // the working name's age against the backup's
    std::string told;          // the notes but for the last line
    const char* last;
  };
  const Case cases[] = {
      {"working name emptied", FsKind::vfat, "", m, -24, "", "1"},
      {"backup name emptied", FsKind::vfat, m, "", -24, "", "1"},
      {"an empty working file newer than the backup", FsKind::vfat, "", m, 24,
       clash + "Messages Left: 1\n", "0"},
      {"backup name emptied, names that keep their file", FsKind::journal, m,
       "", -24, clash + "Messages Left: 1\n", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::current_path(root);
    fs::remove_all(work);
    fs::create_directory(work);
    fs::current_path(work);
    Tree t = filed;
    t[b + "/a.eml"] = c.backup;
    t["a.eml"] = c.work;
    lay(t);
    const auto backupTime = fs::last_write_time(b + "/a.eml");
    fs::last_write_time("a.eml", backupTime + std::chrono::hours(c.hours));
    FaultDisk d(realDisk(), Call::kCount, 0, 0);
    d.reportKind(c.kind);
    if (c.kind == FsKind::vfat) d.copyMoves();
    int status = -1;
    EXPECT_EQ(sweepWith(d, root / "notes", &status),
              c.told + "\nAll Emails Moved: " + c.last + "\n");
    const bool ends = c.told.empty();
    EXPECT_EQ(status, ends ? 0 : 1);
    EXPECT_EQ(tree(), ends ? filed : t);
  }
}

// Where the plan lists the backup folder once, a name it did not hold is
// not looked up again for each message; one that another program makes
// there after the listing is still never replaced: the move tells it and
// the message stays, with its copies.
TEST_F(RunTest, ListedBackupFolderNeverHidesANameMadeSince) {
  const std::string b = backupName();
  const std::string m =
      message("ann.kay", "bo.lund", "Thu, 8 Jan 2015 18:10:28 +0000");
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "a name made after the listing" : "none");
    fs::current_path(root);
    fs::remove_all(work);
    fs::create_directory(work);
    fs::current_path(work);
    lay({{"a.eml", m}, {b + "/", ""}, {b + "/old.eml", "filed earlier"}});
    FaultDisk d(realDisk(), Call::kCount, 0, 0);
    d.reportKind(FsKind::exfat);
    d.copyMoves();
    if (planted) d.hook(Call::makeCopy, 1, [&] { put(b + "/a.eml", "theirs"); });
    int status = -1;
    const std::string notes = sweepWith(d, root / "notes", &status);
    int looked = 0;
    for (const Seen& s : d.log())
      looked += s.call == Call::exists && s.arg == b + "/a.eml";
    EXPECT_EQ(looked, 0);
    Tree want = {{"bo.lund/", ""}, {"bo.lund/2015-01-08-181028-R.eml", m},
                 {"ann.kay/", ""}, {"ann.kay/2015-01-08-181028-S.eml", m},
                 {b + "/", ""},    {b + "/old.eml", "filed earlier"}};
    if (planted) {
      EXPECT_EQ(notes, "Make Folder: bo.lund\nMake Folder: ann.kay\n"
                       "Cannot Move: a.eml -> " + b + "/a.eml: File exists\n"
                       "Messages Left: 1\n\nAll Emails Moved: 0\n");
      EXPECT_EQ(status, 1);
      want["a.eml"] = m;
      want[b + "/a.eml"] = "theirs";
    } else {
      EXPECT_EQ(status, 0) << notes;
      want[b + "/a.eml"] = m;
    }
    EXPECT_EQ(tree(), want);
  }
}

}  // namespace
