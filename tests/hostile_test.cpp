// Hostile and odd input: huge or strange headers, entries that are not
// plain files, names at the file system's limits, links that lead out of
// the working directory. Every case must end in a clear note or a filed
// message: nothing lost, nothing written outside, no crash, no hang.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "tests/support/harness.h"

namespace {

const std::string kDate = "Thu, 8 Jan 2015 18:10:28 +0100";
const std::string kStamp = "2015-01-08-181028";

// The lines of a message from ann.kay to bo.lund, at kDate.
const std::string kAnnToBo =
    "From: ann.kay\r\nTo: bo.lund\r\nDate: " + kDate + "\r\n";

// The tree with every file that holds exactly m shown as "<m>", so a big
// message is compared without printing it on a mismatch.
Tree sketch(Tree t, const std::string& m) {
  for (auto& [path, bytes] : t)
    if (bytes == m) bytes = "<m>";
  return t;
}

struct HostileTest : RunTest {
  // What a case itself put beside the working directory; after every case
  // exactly this must be there.
  Tree kept;

  void TearDown() override {
    if (!root.empty()) {
      EXPECT_EQ(outside(), kept) << "written beside the working directory";
    }
    RunTest::TearDown();
  }

  // Everything in the fixture's root beside the working directory and the
  // run's own output files: what a run must never touch.
  Tree outside() const {
    Tree t = treeOf(root, "work");
    t.erase("stdout");
    t.erase("stderr");
    return t;
  }

  // Runs postroom with no arguments in its own child, so that the peak
  // resident size of that run alone comes back in *peakKiB. Returns its
  // standard error and sets status, as run() does. The child starts from
  // this process's high-water mark, so each measured run has a test (and a
  // process) of its own.
  std::string runMeasured(long* peakKiB) {
    const std::string err = (root / "stderr").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (in < 0 || out < 0 || ::chdir(work.c_str()) != 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(POSTROOM_BIN, POSTROOM_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int s = 0;
    rusage ru{};
    if (pid < 0 || ::wait4(pid, &s, 0, &ru) != pid) {
      ADD_FAILURE() << "cannot run " << POSTROOM_BIN;
      return "";
    }
    status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    *peakKiB = ru.ru_maxrss;
    return slurp(root / "stderr");
  }
};

// The run holds a message whole while it reads the headers; beyond that it
// must stay small, whatever the message's shape. Sanitizers keep freed
// memory in quarantine, so the bound is only checked without them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasure = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMeasure = false;
#else
constexpr bool kMeasure = true;
#endif
#else
constexpr bool kMeasure = true;
#endif

constexpr long kSlackKiB = 64 * 1024;

// Runs postroom on m, a message from ann.kay to bo.lund, as a.eml: it must
// be filed whole, with the run holding little beside it.
void expectFiledWhole(HostileTest* t, const std::string& m) {
  t->put("a.eml", m);
  const std::string b = backupName();
  long peak = 0;
  EXPECT_EQ(t->runMeasured(&peak),
            "Make Folder: bo.lund\nMake Folder: ann.kay\n"
            "Make Backup Folder: " +
                b + "\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(0, t->status);
  EXPECT_EQ(sketch(t->tree(), m), (Tree{{"bo.lund/", ""},
                                        {"bo.lund/" + kStamp + "-R.eml", "<m>"},
                                        {"ann.kay/", ""},
                                        {"ann.kay/" + kStamp + "-S.eml", "<m>"},
                                        {b + "/", ""},
                                        {b + "/a.eml", "<m>"}}));
  if (kMeasure) {
    EXPECT_LT(peak, static_cast<long>(m.size() / 1024) + kSlackKiB);
  }
}

TEST_F(HostileTest, HundredMegabyteHeaderLineIsFiled) {
  const std::string m =
      messageOf("X-Pad: " + std::string(100 << 20, 'x') + "\r\n" + kAnnToBo);
  expectFiledWhole(this, m);
}

// A recipient of 100 MB is far past any name the file system takes: that
// copy can never be made, so it is told once, the name shown whole, and
// the message moves with its other copy.
TEST_F(HostileTest, HundredMegabyteRecipientIsToldAndMoves) {
  const std::string to(100 << 20, 'b');
  const std::string m = message("ann.kay", to, kDate);
  put("a.eml", m);
  long peak = 0;
  const std::string err = runMeasured(&peak);
  EXPECT_EQ(1, status);
  const std::string lead = "Cannot Copy: a.eml -> bbbb";
  const std::string tail = "bbbb/" + kStamp +
                           "-R.eml: not a usable name\n"
                           "Make Folder: ann.kay\nMake Backup Folder: " +
                           backupName() + "\n\nAll Emails Moved: 1\n";
  ASSERT_EQ(err.size(), lead.size() - 4 + to.size() + tail.size() - 4);
  EXPECT_EQ(err.substr(0, lead.size()), lead);
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
  EXPECT_EQ(err.find_first_not_of('b', lead.size() - 4),
            to.size() + lead.size() - 4);
  EXPECT_EQ(sketch(tree(), m), (Tree{{"ann.kay/", ""},
                                     {"ann.kay/" + kStamp + "-S.eml", "<m>"},
                                     {backupName() + "/", ""},
                                     {backupName() + "/a.eml", "<m>"}}));
  // The message, the recipient cut from it, the name as shown and the note
  // that holds it: four times the message, never more.
  if (kMeasure) {
    EXPECT_LT(peak, static_cast<long>(4 * m.size() / 1024) + kSlackKiB);
  }
}

TEST_F(HostileTest, HundredThousandHeaderLinesAreFiled) {
  std::string pad;
  for (int i = 0; i < 100000; ++i)
    pad += "X-Line-" + std::to_string(i) + ": To: nobody\r\n";
  const std::string m = messageOf(pad + kAnnToBo);
  expectFiledWhole(this, m);
}

// Whether path holds exactly the bytes of ref, read a piece at a time.
bool sameContent(const fs::path& path, const fs::path& ref) {
  std::ifstream a(path, std::ios::binary), b(ref, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (a && b) {
    a.read(x.data(), x.size());
    b.read(y.data(), y.size());
    if (a.gcount() != b.gcount() ||
        std::memcmp(x.data(), y.data(), a.gcount()) != 0)
      return false;
  }
  return a.eof() && b.eof();
}

// A message of 300 MB where the run may have 200 MB of address space (a
// small NAS, a container): filed whole, and so is the message after it;
// where copy_file_range is refused, the copies are written a piece at a
// time. Limits of address space do not work under the sanitizers.
TEST_F(HostileTest, MessageBiggerThanTheAddressSpaceIsFiled) {
  if (!kMeasure) GTEST_SKIP() << "ulimit -v does not work with sanitizers";
  const std::string head =
      "Received: x\r\nFrom: ann.kay\r\nTo: bo.lund\r\n"
      "Date: " +
      kDate + "\r\n\r\n";
  std::string line;
  for (int c = 32; c < 127; ++c) line += static_cast<char>(c);
  line += "\r\n";
  const std::string after = message("cy.moss", "bo.lund",
                                    "Fri, 9 Jan 2015 "
                                    "07:00:00 +0000");
  const std::string b = backupName();
  const char* prefixes[] = {
      "ulimit -v 200000 &&",
      "ulimit -v 200000 && strace -f -qq -o /dev/null -e "
      "inject=copy_file_range:error=EXDEV",
  };
  for (const char* prefix : prefixes) {
    SCOPED_TRACE(prefix);
    fs::remove_all(work);
    fs::create_directory(work);
    {
      std::ofstream f(work / "a.eml", std::ios::binary);
      f << head;
      std::string chunk;
      while (chunk.size() < (1 << 20)) chunk += line;
      for (int i = 0; i < 300; ++i) f << chunk;
      ASSERT_TRUE(f.good());
    }
    const auto size = fs::file_size(work / "a.eml");
    put("b.eml", after);
    EXPECT_EQ(run("", prefix),
              "Make Folder: bo.lund\nMake Folder: ann.kay\n"
              "Make Backup Folder: " +
                  b +
                  "\nMake Folder: cy.moss\n"
                  "\nAll Emails Moved: 2\n");
    EXPECT_EQ(0, status);
    const fs::path moved = work / b / "a.eml";
    ASSERT_EQ(fs::file_size(moved), size);
    for (const fs::path& c : {work / "bo.lund" / (kStamp + "-R.eml"),
                              work / "ann.kay" / (kStamp + "-S.eml")}) {
      SCOPED_TRACE(c.string());
      EXPECT_TRUE(sameContent(c, moved));
    }
    EXPECT_EQ(slurp(work / "bo.lund" / "2015-01-09-070000-R.eml"), after);
    EXPECT_EQ(slurp(work / "cy.moss" / "2015-01-09-070000-S.eml"), after);
    EXPECT_EQ(slurp(work / b / "b.eml"), after);
  }
}

// Memory that cannot be had is that message's failure alone: a recipient
// of 100 MB where the run may have 50 MB of address space is told, the
// message stays, and the run goes on to file the next one.
TEST_F(HostileTest, MemoryThatCannotBeHadFailsOneMessage) {
  if (!kMeasure) GTEST_SKIP() << "ulimit -v does not work with sanitizers";
  const std::string big =
      message("ann.kay", std::string(100 << 20, 'b'), kDate);
  const std::string after = message("ann.kay", "bo.lund", kDate);
  put("a.eml", big);
  put("b.eml", after);
  const std::string b = backupName();
  EXPECT_EQ(run("", "ulimit -v 50000 &&"),
            "Cannot Read: a.eml: Cannot allocate memory\n"
            "Make Folder: bo.lund\nMake Folder: ann.kay\n"
            "Make Backup Folder: " +
                b + "\nMessages Left: 1\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(1, status);
  EXPECT_EQ(sketch(tree(), big), (Tree{{"a.eml", "<m>"},
                                       {"bo.lund/", ""},
                                       {"bo.lund/" + kStamp + "-R.eml", after},
                                       {"ann.kay/", ""},
                                       {"ann.kay/" + kStamp + "-S.eml", after},
                                       {b + "/", ""},
                                       {b + "/b.eml", after}}));
}

// Memory that cannot be had for the listing of the folder is told as a
// failure to list it, and nothing moves: never an abort. Allocations of
// more than 300 kB fail; a listing of 2,000 long names needs one, a listing
// of a few does not, and neither does reading a message.
TEST_F(HostileTest, MemoryThatCannotBeHadForTheListingIsTold) {
  if (!kMeasure) GTEST_SKIP() << "the sanitizers own the allocator";
  const std::string prefix =
      "LD_PRELOAD=" ALLOC_SHIM " POSTROOM_FAIL_ABOVE=300000";
  const std::string m = message("ann.kay", "bo.lund", kDate);
  const std::string b = backupName();
  put("a.eml", m);
  EXPECT_EQ(run("", prefix),
            "Make Folder: bo.lund\nMake Folder: ann.kay\n"
            "Make Backup Folder: " +
                b + "\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(0, status);

  fs::remove_all(work);
  fs::create_directory(work);
  Tree want;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = std::to_string(i) + std::string(200, 'x') + ".eml";
    put(name, m);
    want[name] = m;
  }
  EXPECT_EQ(run("", prefix),
            "Cannot List: .: Cannot allocate memory\n\nAll Emails Moved: 0\n");
  EXPECT_EQ(1, status);
  EXPECT_EQ(tree(), want);
}

// Each allocation of a run, failed in turn, alone: the run ends with a
// note and its status (never a signal), every message stands whole
// exactly once, in the folder or in the backup folder, a message that left
// has both its copies, and a run after it files what stayed.
TEST_F(HostileTest, EachAllocationThatFailsIsToldNeverAnAbort) {
  if (!kMeasure) GTEST_SKIP() << "the sanitizers own the allocator";
  const std::string m = message("ann.kay", "bo.lund", kDate);
  const std::string n =
      message("cy.moss", "bo.lund", "Fri, 9 Jan 2015 08:02:11 +0100");
  const std::string b = backupName();
  const Tree inbox = {{"a.eml", m}, {"n.eml", n}};
  const std::map<std::string, std::vector<std::string>> copies = {
      {"a.eml",
       {"bo.lund/" + kStamp + "-R.eml", "ann.kay/" + kStamp + "-S.eml"}},
      {"n.eml",
       {"bo.lund/2015-01-09-080211-R.eml", "cy.moss/2015-01-09-080211-S.eml"}}};
  const fs::path count = root / "count";
  lay(inbox);
  run("", "LD_PRELOAD=" ALLOC_SHIM " POSTROOM_COUNT_TO=" + count.string());
  ASSERT_EQ(0, status);
  const Tree done = tree();
  const long made = std::stol(slurp(count));
  fs::remove(count);
  ASSERT_GT(made, 0);
  for (long k = 1; k <= made; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " +
                 std::to_string(made));
    for (const auto& e : fs::directory_iterator(work)) fs::remove_all(e.path());
    lay(inbox);
    const std::string told = run(
        "", "LD_PRELOAD=" ALLOC_SHIM " POSTROOM_FAIL_NTH=" + std::to_string(k));
    ASSERT_TRUE(status == 0 || status == 1) << "status " << status << told;
    const Tree now = tree();
    if (status == 0) {
      EXPECT_EQ(now, done) << told;
    }
    for (const auto& [name, bytes] : inbox) {
      // Both names, each whole and the copies standing: a move (by copy,
      // or by link) cut short before the message's own name went. The
      // rerun ends it.
      const int here = now.count(name), moved = now.count(b + "/" + name);
      EXPECT_GE(here + moved, 1) << name << "\n" << told;
      if (here) {
        EXPECT_EQ(now.at(name), bytes);
      }
      if (!moved) continue;
      EXPECT_EQ(now.at(b + "/" + name), bytes);
      for (const std::string& c : copies.at(name))
        EXPECT_EQ(now.count(c) ? now.at(c) : "", bytes)
            << name << " left without " << c;
    }
    run();
    EXPECT_EQ(0, status) << told;
    EXPECT_EQ(tree(), done);
    if (HasFailure()) return;
  }
}

TEST_F(HostileTest, EmptyMessageFilesUnderNotFound) {
  put("a.eml", "");
  const std::string b = backupName();
  EXPECT_EQ(run(), "Make Folder: NotFound\nMake Backup Folder: " + b +
                       "\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), (Tree{{"NotFound/", ""},
                          {"NotFound/NotFound-R.eml", ""},
                          {"NotFound/NotFound-S.eml", ""},
                          {b + "/", ""},
                          {b + "/a.eml", ""}}));
}

// The earliest dates: 1 Jan 0000 is written as it is; 0 Jan 0000 would
// carry into year -1, which a four-digit stamp cannot hold.
TEST_F(HostileTest, DatesAtYearZeroGiveFourDigitStamps) {
  const std::string a =
      message("ann.kay", "bo.lund", "Sat, 1 Jan 0000 00:00:00 +0000");
  const std::string c =
      message("ann.kay", "bo.lund", "Fri, 0 Jan 0000 00:00:00 +0000");
  put("a.eml", a);
  put("c.eml", c);
  const std::string b = backupName();
  EXPECT_EQ(run(),
            "Make Folder: bo.lund\nMake Folder: ann.kay\n"
            "Make Backup Folder: " +
                b + "\n\nAll Emails Moved: 2\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), (Tree{{"bo.lund/", ""},
                          {"bo.lund/0000-01-01-000000-R.eml", a},
                          {"bo.lund/0001-01-01-000000-R.eml", c},
                          {"ann.kay/", ""},
                          {"ann.kay/0000-01-01-000000-S.eml", a},
                          {"ann.kay/0001-01-01-000000-S.eml", c},
                          {b + "/", ""},
                          {b + "/a.eml", a},
                          {b + "/c.eml", c}}));
}

// A message that is a link is never read through it, nor moved: what it
// points to may be a file others may not read, and the link would point
// nowhere from the backup folder.
TEST_F(HostileTest, LinkedMessageIsRefusedAndStays) {
  const std::string m = message("ann.kay", "bo.lund", kDate);
  fs::create_directory(root / "keep");
  { std::ofstream(root / "keep" / "real.eml", std::ios::binary) << m; }
  const std::string target = (root / "keep" / "real.eml").string();
  fs::create_symlink(target, work / "a.eml");
  fs::create_symlink("../keep/real.eml", work / "b.eml");
  kept = outside();
  EXPECT_EQ(run(),
            "Cannot Read: a.eml: a symbolic link, not a saved message\n"
            "Cannot Read: b.eml: a symbolic link, not a saved message\n"
            "Messages Left: 2\n\nAll Emails Moved: 0\n");
  EXPECT_EQ(1, status);
  EXPECT_EQ(tree(), (Tree{{"a.eml@", target}, {"b.eml@", "../keep/real.eml"}}));
}

// None of these is a message that can be read: each is told, each stays,
// and the run neither hangs on the FIFO nor stops before the good message.
TEST_F(HostileTest, UnreadableEntriesAreToldAndStay) {
  const std::string m = message("ann.kay", "bo.lund", kDate);
  fs::create_symlink(root / "nowhere.eml", work / "a.eml");
  ASSERT_EQ(0, ::mkfifo((work / "b.eml").c_str(), 0666));
  fs::create_directory(work / "c.eml");
  fs::create_directory(work / "e\x1b]0;x\x07.eml");
  put("z.eml", m);
  const std::string b = backupName();
  EXPECT_EQ(run("", "timeout 20"),
            "Cannot Read: a.eml: a symbolic link, not a saved message\n"
            "Cannot Read: b.eml: No such device\n"
            "Cannot Read: c.eml: Is a directory\n"
            "Cannot Read: e\\x1b]0;x\\x07.eml: Is a directory\n"
            "Make Folder: bo.lund\nMake Folder: ann.kay\n"
            "Make Backup Folder: " +
                b + "\nMessages Left: 4\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(1, status);
  // Taken away before tree(), which would wait on it for a writer.
  ASSERT_TRUE(fs::is_fifo(fs::symlink_status(work / "b.eml")));
  fs::remove(work / "b.eml");
  EXPECT_EQ(tree(), (Tree{{"a.eml@", (root / "nowhere.eml").string()},
                          {"c.eml/", ""},
                          {"e\x1b]0;x\x07.eml/", ""},
                          {"bo.lund/", ""},
                          {"bo.lund/" + kStamp + "-R.eml", m},
                          {"ann.kay/", ""},
                          {"ann.kay/" + kStamp + "-S.eml", m},
                          {b + "/", ""},
                          {b + "/z.eml", m}}));
}

// 255 bytes is the longest name a folder can have; one byte more can
// never be made: it is told as a name that cannot be used, and the message
// moves with its other copy.
TEST_F(HostileTest, NamesAtAndPastTheLengthLimit) {
  const std::string at(255, 'a'), past(256, 'p');
  const std::string a = message(at, at, kDate);
  const std::string c = message(past, "cy.moss", kDate);
  put("a.eml", a);
  put("c.eml", c);
  const std::string b = backupName();
  EXPECT_EQ(run(), "Make Folder: " + at + "\nMake Backup Folder: " + b +
                       "\nMake Folder: cy.moss\n"
                       "Cannot Copy: c.eml -> " +
                       past + "/" + kStamp +
                       "-S.eml: not a usable name\n"
                       "\nAll Emails Moved: 2\n");
  EXPECT_EQ(1, status);
  EXPECT_EQ(tree(), (Tree{{at + "/", ""},
                          {at + "/" + kStamp + "-R.eml", a},
                          {at + "/" + kStamp + "-S.eml", a},
                          {"cy.moss/", ""},
                          {"cy.moss/" + kStamp + "-R.eml", c},
                          {b + "/", ""},
                          {b + "/a.eml", a},
                          {b + "/c.eml", c}}));
}

// The folder is made with the bytes as they are; the notes never carry a
// control byte to the terminal.
TEST_F(HostileTest, ControlBytesInNamesAreShownEscaped) {
  const std::string to = "bo\x1b[31mred\r", from =
                                                "ann\tk\x7f"
                                                "ay";
  const std::string m = message(from, to, kDate);
  put("a.eml", m);
  const std::string b = backupName();
  const std::string err = run();
  EXPECT_EQ(err,
            "Make Folder: bo\\x1b[31mred\nMake Folder: ann\\x09k\\x7fay\n"
            "Make Backup Folder: " +
                b + "\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(0, status);
  // The CR before the line's end is not part of the value; the one inside
  // the name would be: "bo\x1b[31mred\r\r\n" keeps the first.
  EXPECT_EQ(tree(), (Tree{{"bo\x1b[31mred/", ""},
                          {"bo\x1b[31mred/" + kStamp + "-R.eml", m},
                          {from + "/", ""},
                          {from + "/" + kStamp + "-S.eml", m},
                          {b + "/", ""},
                          {b + "/a.eml", m}}));

  // A message whose name holds an escape sequence, and copies that fail.
  if (!kLinuxCalls) GTEST_SKIP() << kNoLinuxCalls;
  for (const auto& e : fs::directory_iterator(work)) fs::remove_all(e.path());
  const std::string name = "\x1b]0;x\x07.eml";
  const std::string n = message("ann.kay", "bo.lund", kDate);
  put(name, n);
  EXPECT_EQ(run("",
                "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null "
                "-e inject=copy_file_range:error=EIO"),
            "Make Folder: bo.lund\n"
            "Cannot Copy: \\x1b]0;x\\x07.eml -> bo.lund/" +
                kStamp +
                "-R.eml: Input/output error\n"
                "Make Folder: ann.kay\n"
                "Cannot Copy: \\x1b]0;x\\x07.eml -> ann.kay/" +
                kStamp +
                "-S.eml: Input/output error\n"
                "Messages Left: 1\n\nAll Emails Moved: 0\n");
  EXPECT_EQ(1, status);
  EXPECT_EQ(tree(), (Tree{{name, n}, {"bo.lund/", ""}, {"ann.kay/", ""}}));
}

// A correspondent folder that is a link to a folder elsewhere: nothing is
// written through it.
TEST_F(HostileTest, LinkedCorrespondentFolderIsNeverWrittenThrough) {
  const std::string m = message("ann.kay", "bo.lund", kDate);
  fs::create_directory(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", work / "bo.lund");
  put("a.eml", m);
  EXPECT_EQ(
      run(),
      "Cannot Copy: a.eml -> bo.lund/" + kStamp +
          "-R.eml: Not a directory\n"
          "Make Folder: ann.kay\nMessages Left: 1\n\nAll Emails Moved: 0\n");
  EXPECT_EQ(1, status);
  EXPECT_EQ(tree(), (Tree{{"a.eml", m},
                          {"bo.lund@", (root / "elsewhere").string()},
                          {"ann.kay/", ""},
                          {"ann.kay/" + kStamp + "-S.eml", m}}));
  kept = {{"elsewhere/", ""}};
}

// A dangling link under a copy's name is never followed: its target is not
// made, and the copy takes the next numbered name.
TEST_F(HostileTest, DanglingLinkUnderCopyNameIsPassedBy) {
  const std::string m = message("ann.kay", "bo.lund", kDate);
  const std::string target = (root / "made-through-link.eml").string();
  fs::create_directory(work / "bo.lund");
  fs::create_symlink(target, work / "bo.lund" / (kStamp + "-R.eml"));
  put("a.eml", m);
  const std::string b = backupName();
  EXPECT_EQ(run(), "Make Folder: ann.kay\nMake Backup Folder: " + b +
                       "\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), (Tree{{"bo.lund/", ""},
                          {"bo.lund/" + kStamp + "-R.eml@", target},
                          {"bo.lund/" + kStamp + "-R-2.eml", m},
                          {"ann.kay/", ""},
                          {"ann.kay/" + kStamp + "-S.eml", m},
                          {b + "/", ""},
                          {b + "/a.eml", m}}));
}

// A working directory of 100,000 entries: 99,000 files that are not
// messages and 1,000 messages, each with its own date stamp. (100,000
// messages take minutes where the disk is busy: each batch of copies is
// flushed to it.)
TEST_F(HostileTest, HundredThousandEntriesAreFiled) {
  char name[32], date[64];
  for (int i = 0; i < 99000; ++i) {
    std::snprintf(name, sizeof name, "n%d.txt", i);
    int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(name, sizeof name, "m%d.eml", i);
    std::snprintf(date, sizeof date, "Thu, %d Jan 2015 10:%02d:%02d +0100",
                  1 + i / 60, i % 60, i * 7 % 60);
    put(name, message("ann.kay", "bo.lund", date));
  }
  const std::string b = backupName();
  EXPECT_EQ(run(),
            "Make Folder: bo.lund\nMake Folder: ann.kay\n"
            "Make Backup Folder: " +
                b + "\n\nAll Emails Moved: 1000\n");
  EXPECT_EQ(0, status);
  auto count = [](const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
    return n;
  };
  EXPECT_EQ(99000u, count(work));  // the .txt files, untouched
  EXPECT_EQ(1000u, count(work / b));
  EXPECT_EQ(1000u, count(work / "bo.lund"));
  EXPECT_EQ(1000u, count(work / "ann.kay"));
  EXPECT_TRUE(fs::exists(work / "n98999.txt"));
  // The last message read back: m999 is of 17 Jan, 10:39:33.
  const std::string last =
      message("ann.kay", "bo.lund", "Thu, 17 Jan 2015 10:39:33 +0100");
  EXPECT_EQ(slurp(work / "bo.lund" / "2015-01-17-103933-R.eml"), last);
  EXPECT_EQ(slurp(work / "ann.kay" / "2015-01-17-103933-S.eml"), last);
  EXPECT_EQ(slurp(work / b / "m999.eml"), last);
}

}  // namespace

// A backup folder that is a link to a folder elsewhere: no message is
// moved through it, and each stays, its copies made.
TEST_F(HostileTest, LinkedBackupFolderIsNeverWrittenThrough) {
  const std::string m = message("ann.kay", "bo.lund", kDate);
  const std::string b = backupName();
  fs::create_directory(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", work / b);
  put("a.eml", m);
  EXPECT_EQ(
      run(),
      "Make Folder: bo.lund\nMake Folder: ann.kay\n"
      "Cannot Move: a.eml -> " +
          b +
          "/a.eml: Not a directory\nMessages Left: 1\n\nAll Emails Moved: "
          "0\n");
  EXPECT_EQ(1, status);
  EXPECT_EQ(tree(), (Tree{{"a.eml", m},
                          {b + "@", (root / "elsewhere").string()},
                          {"bo.lund/", ""},
                          {"bo.lund/" + kStamp + "-R.eml", m},
                          {"ann.kay/", ""},
                          {"ann.kay/" + kStamp + "-S.eml", m}}));
  kept = {{"elsewhere/", ""}};
}

// A sender named like a message filed just before it: that message has
// moved by the time its name is needed for a folder, as when messages are
// filed one at a time, although both fall in one batch.
TEST_F(HostileTest, FolderNamedLikeAnEarlierMessageIsMade) {
  const std::string a = message("ann.kay", "bo.lund", kDate);
  const std::string c =
      message("a.eml", "bo.lund", "Fri, 9 Jan 2015 08:02:11 +0100");
  put("a.eml", a);
  put("c.eml", c);
  const std::string b = backupName();
  EXPECT_EQ(run(),
            "Make Folder: bo.lund\nMake Folder: ann.kay\n"
            "Make Backup Folder: " +
                b + "\nMake Folder: a.eml\n\nAll Emails Moved: 2\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), (Tree{{"bo.lund/", ""},
                          {"bo.lund/" + kStamp + "-R.eml", a},
                          {"bo.lund/2015-01-09-080211-R.eml", c},
                          {"ann.kay/", ""},
                          {"ann.kay/" + kStamp + "-S.eml", a},
                          {"a.eml/", ""},
                          {"a.eml/2015-01-09-080211-S.eml", c},
                          {b + "/", ""},
                          {b + "/a.eml", a},
                          {b + "/c.eml", c}}));
}
