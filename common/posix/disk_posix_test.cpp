#include "common/posix/disk_posix.h"

#include <errno.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/names.h"
#include "tests/support/scratch_test.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

// The face's calls on real entries, in a fresh folder, each test with a
// face of its own.
struct DiskTest : ScratchTest {
  PosixDisk d;

  // A move as a run makes it, both steps.
  int move(const std::string& from, Handle to, const std::string& name) {
    bool linked;
    int e = d.moveStart(from, to, name, &linked);
    return e == 0 && linked ? d.moveEnd(from, to, name) : e;
  }
  // A copy of the file m (bytes, all held) made in folder, unnamed.
  void copyOf(const char* m, const std::string& bytes,
              const std::string& folder, Pending* p) {
    Handle src;
    ASSERT_EQ(0, d.openRead(m, false, &src));
    EXPECT_EQ(0, d.makeCopy(m, src, bytes.size(), bytes, folder, "x", p));
    d.close(src);
  }
};

TEST_F(DiskTest, ListDirKeepsWhatIsAskedFor) {
  put("a.eml", "");
  put("b.txt", "");
  fs::create_directory("c.eml");
  Names n;
  ASSERT_EQ(
      0, d.list(
             ".", [](std::string_view s) { return s.ends_with(".eml"); }, &n));
  n.sort();
  ASSERT_EQ(2u, n.size());
  EXPECT_EQ("a.eml", n[0]);
  EXPECT_EQ("c.eml", n[1]);
  EXPECT_EQ(ENOENT, d.list(
                        "gone", [](std::string_view) { return true; }, &n));
}

// The three outcomes alike from a path, from an open folder and for many
// names at once.
TEST_F(DiskTest, ExistsTellsThreeOutcomes) {
  put("file", "x");
  fs::create_directory("dir");
  fs::create_symlink("gone", "dangling");
  struct Case {
    const char* path;
    Exists want;
    int err;  // kept by exists() only when the answer is not present
  };
  const Case cases[] = {
      {"absent", Exists::absent, ENOENT},
      {"dir/absent", Exists::absent, ENOENT},
      {"absent/x", Exists::absent, ENOENT},
      {"file", Exists::present, 0},
      {"dir", Exists::present, 0},
      {"dangling", Exists::present, 0},
      {"file/x", Exists::unknown, ENOTDIR},  // a file in the way
  };
  Handle work;
  ASSERT_EQ(0, d.openFolder(".", &work));
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.path);
  std::vector<Look> many;
  d.existsMany(".", names, &many);
  ASSERT_EQ(names.size(), many.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    int err = 0, errIn = 0;
    Entry info, infoIn;
    EXPECT_EQ(c.want, d.exists(c.path, &err, &info));
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(c.want, d.existsIn(work, c.path, &errIn, &infoIn));
    EXPECT_EQ(c.err, errIn);
    EXPECT_EQ(c.want, many[i].what);
    EXPECT_EQ(c.err, many[i].err);
  }
  d.close(work);
}

// Every form of the move, from the strongest down to the existence test
// and a plain rename, as a file system that refuses the others gets it.
TEST_F(DiskTest, RenameNewNeverReplacesInAnyForm) {
  const FsCalls forms[] = {
      {},
      {FsKind::journal, false, false, true},
      {FsKind::journal, false, true, true},
  };
  for (const FsCalls& f : forms) {
    SCOPED_TRACE(testing::Message() << f.noLink << f.noRenameNew);
    fs::remove_all("to");
    fs::create_directory("to");
    Handle to;
    ASSERT_EQ(0, d.openFolder("to", &to));
    put("a", "message");
    put("to/b", "other");
    d.calls() = f;
    EXPECT_EQ(EEXIST, move("a", to, "b"));
    EXPECT_EQ("message", bytes("a"));
    EXPECT_EQ("other", bytes("to/b"));
    EXPECT_EQ(0, move("a", to, "c"));
    EXPECT_FALSE(fs::exists("a"));
    EXPECT_EQ("message", bytes("to/c"));
    EXPECT_EQ(1u, fs::hard_link_count("to/c"));
    d.close(to);
  }
}

TEST_F(DiskTest, OpenDirNeverFollowsALink) {
  fs::create_directory("real");
  fs::create_directory_symlink("real", "link");
  Handle h = kNone;
  EXPECT_EQ(ENOTDIR, d.openFolder("link", &h));
  EXPECT_EQ(0, d.openFolder("real", &h));
  d.close(h);
}

TEST_F(DiskTest, LinkTmpNeverReplacesAndCopyAllCopiesEveryByte) {
#if !POSTROOM_LINUX_CALLS
  GTEST_SKIP() << "the portable build has no O_TMPFILE: its copies have names "
                  "of their own";
#endif
  std::string text = "From: x\r\n\0\xFF"s;
  for (int i = 0; i < 20000; ++i) text += static_cast<char>(i * 7);
  put("m", text);
  put("taken", "other");
  Pending p;
  copyOf("m", text, ".", &p);
  EXPECT_EQ(EEXIST, d.nameCopy(&p, "taken"));
  EXPECT_EQ("other", bytes("taken"));
  EXPECT_EQ(0, d.nameCopy(&p, "copy"));
  d.dropCopy(&p);
  d.dropCopy(&p);
  EXPECT_EQ(text, bytes("copy"));
  // nothing else is left in the folder: the copy had no name of its own
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator("."))
    names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"copy", "m", "taken"}));
}

// A folder swapped for another after copies were named into it and before
// the batch's look: the names made in it are taken back, once, the folder
// now under its name is left alone, and the other folders keep theirs.
TEST_F(DiskTest, FolderSwappedWhileNamedLosesItsNames) {
  ASSERT_EQ(0, d.openWork());
  fs::create_directory("bo");
  fs::create_directory("cy");
  put("m", "copy");
  Pending a, b, c;
  copyOf("m", "copy", "bo", &a);
  copyOf("m", "copy", "bo", &b);
  copyOf("m", "copy", "cy", &c);
  ASSERT_EQ(0, d.nameCopy(&a, "bo/1.eml"));
  ASSERT_EQ(0, d.nameCopy(&b, "bo/2.eml"));
  ASSERT_EQ(0, d.nameCopy(&c, "cy/1.eml"));
  fs::rename("bo", "bo.old");
  fs::create_directory("bo");
  put("bo/1.eml", "theirs");
  std::vector<std::string> replaced;
  d.checkNamed(&replaced);
  EXPECT_EQ(replaced, std::vector<std::string>{"bo"});
  EXPECT_TRUE(fs::is_empty("bo.old"));
  EXPECT_EQ("theirs", bytes("bo/1.eml"));
  EXPECT_EQ("copy", bytes("cy/1.eml"));
  replaced.clear();
  d.checkNamed(&replaced);
  EXPECT_TRUE(replaced.empty());
  for (Pending* p : {&a, &b, &c}) d.dropCopy(p);
  d.endWork();
}

// The files below folder, in it and in its folders.
int filesIn(const std::string& folder) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    n += e.is_regular_file();
  return n;
}

// A batch's hidden copies are spread over folders of a few dozen each, so
// that a new name is looked for among few; a killed run's are cleared from
// them, and a folder holding what is not ours is left with it.
TEST_F(DiskTest, HiddenCopiesFillFoldersOfAFewDozen) {
  ASSERT_EQ(0, d.openWork());
  d.calls() = FsCalls{FsKind::journal, true, true, true};
  fs::create_directory("bo");
  put("m", "copy");
  const std::string tmp = std::string(kTmpDir) + "/";
  std::vector<Pending> ps(150);
  for (Pending& p : ps) copyOf("m", "copy", "bo", &p);
  std::vector<int> in;
  for (const auto& e : fs::directory_iterator(kTmpDir))
    if (e.is_directory()) in.push_back(filesIn(e.path()));
  std::sort(in.begin(), in.end());
  EXPECT_EQ(in, (std::vector<int>{22, 64, 64}));
  for (size_t i = 0; i < ps.size(); ++i)
    ASSERT_EQ(0, d.nameCopy(&ps[i], "bo/" + std::to_string(i) + ".eml"));
  for (Pending& p : ps) d.dropCopy(&p);
  // the next batch starts again in the first folder
  Pending again;
  copyOf("m", "copy", "bo", &again);
  EXPECT_TRUE(again.hidden.starts_with(tmp + "0/"));
  d.dropCopy(&again);
  d.endCopies();
  EXPECT_FALSE(fs::exists(kTmpDir));
  EXPECT_EQ(150, filesIn("bo"));

  fs::create_directories(tmp + "5");
  fs::create_directories(tmp + "6");
  put((tmp + "5/0123ABCD.TMP").c_str(), "left by a killed run");
  put((tmp + "6/0123ABCD.TMP").c_str(), "left by a killed run");
  put((tmp + "6/keep.eml").c_str(), "not ours");
  d.beginCopies();
  EXPECT_FALSE(fs::exists(tmp + "5"));
  EXPECT_FALSE(fs::exists(tmp + "6/0123ABCD.TMP"));
  EXPECT_TRUE(fs::exists(tmp + "6/keep.eml"));
  d.endWork();
}

// Where the file system has no unnamed files, each form of naming a hidden
// file: the copy gets its name only whole and never over another entry,
// and no hidden file is left once it has its name or the run clears up.
TEST_F(DiskTest, HiddenCopiesAreNamedWithoutReplacingAndLeaveNothing) {
  const FsCalls forms[] = {
      {FsKind::journal, true, false, false},
      {FsKind::journal, true, true, false},
      {FsKind::journal, true, true, true},
  };
  fs::create_directory("bo");
  put("bo/taken.eml", "other");
  put("m", "copy");
  const std::string tmp = std::string(kTmpDir) + "/";
  int n = 0;
  for (const FsCalls& f : forms) {
    SCOPED_TRACE(testing::Message() << f.noLink << f.noRenameNew);
    d.calls() = f;
    Pending p;
    copyOf("m", "copy", "bo", &p);
    ASSERT_TRUE(p.hidden.starts_with(tmp + "0/"));
    EXPECT_TRUE(isHiddenCopyName(p.hidden.substr(tmp.size() + 2)));
    EXPECT_EQ(EEXIST, d.nameCopy(&p, "bo/taken.eml"));
    EXPECT_EQ("other", bytes("bo/taken.eml"));
    const std::string name = "bo/c" + std::to_string(++n) + ".eml";
    EXPECT_EQ(0, d.nameCopy(&p, name));
    d.dropCopy(&p);
    EXPECT_EQ("copy", bytes(name.c_str()));
    EXPECT_EQ(0, filesIn(kTmpDir));
  }
  // what a killed run left is cleared, and nothing else in the folder
  d.calls() = FsCalls{FsKind::journal, true, false, false};
  Pending p;
  copyOf("m", "copy", "bo", &p);
  d.close(p.h);
  put((tmp + "keep.eml").c_str(), "not ours");
  d.endCopies();
  EXPECT_FALSE(fs::exists(p.hidden));
  EXPECT_TRUE(fs::exists(tmp + "keep.eml"));
  fs::remove(tmp + "keep.eml");
  d.endCopies();
  EXPECT_FALSE(fs::exists(kTmpDir));
}

// Two faces are two runs: one holds the lock the other is refused, until
// it ends.
TEST_F(DiskTest, SecondFaceWaitsForTheLock) {
#if !HAVE_FLOCK
  GTEST_SKIP() << "fcntl(2) locks belong to the process: two faces in one "
                  "process share them";
#endif
  PosixDisk other;
  ASSERT_EQ(0, d.openWork());
  ASSERT_EQ(0, other.openWork());
  ASSERT_EQ(0, d.lockWork(false, false));
  EXPECT_EQ(EWOULDBLOCK, other.lockWork(false, false));
  EXPECT_EQ(EWOULDBLOCK, other.lockWork(true, false));
  d.endWork();
  EXPECT_EQ(0, other.lockWork(true, false));
  ASSERT_EQ(0, d.openWork());
  EXPECT_EQ(0, d.lockWork(true, false));  // shared with a run that reads
  other.endWork();
  d.endWork();
}

// A copy gets the permission bits of its own message, even where what the
// face last looked at was another file under the same descriptor number
// (a copy in the batch, closed since).
TEST_F(DiskTest, CopyHasTheModeOfItsOwnMessage) {
  ASSERT_EQ(0, d.openWork());
  put("a", "open");
  put("b", "private");
  ::chmod("a", 0644);
  ::chmod("b", 0600);
  fs::create_directory("bo");
  const mode_t mask = ::umask(022);
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  };
  Handle a, b, again;
  Pending p, q;
  Entry e;
  ASSERT_EQ(0, d.openRead("a", true, &a));
  ASSERT_EQ(0, d.info(a, &e));
  ASSERT_EQ(0, d.makeCopy("a", a, 4, "open", "bo", "bo/a.eml", &p));
  ASSERT_EQ(0, d.info(p.h, &e));  // the copy, looked at as a pending one is
  d.close(a);
  d.dropCopy(&p);
  ASSERT_EQ(0, d.openRead("a", true, &again));  // takes a's number
  ASSERT_EQ(0, d.openRead("b", true, &b));      // takes the copy's
  ASSERT_EQ(0, d.makeCopy("b", b, 7, "private", "bo", "bo/b.eml", &q));
  ASSERT_EQ(0, d.nameCopy(&q, "bo/b.eml"));
  d.dropCopy(&q);
  EXPECT_EQ(0600u, modeOf("bo/b.eml"));
  d.close(b);
  d.close(again);
  ::umask(mask);
  d.endWork();
}

// A lock file a killed run left is taken over: the waiting run is told
// this run's process id, and the lock goes with the hidden folder.
TEST_F(DiskTest, LockLeftByAKilledRunIsTakenOver) {
#if !HAVE_FLOCK
  GTEST_SKIP() << "fcntl(2) locks belong to the process: two faces in one "
                  "process share them";
#endif
  fs::create_directory(kTmpDir);
  const std::string lock = std::string(kTmpDir) + "/" + kLockName;
  put(lock.c_str(), "4194303\n");
  PosixDisk other;
  ASSERT_EQ(0, d.openWork());
  ASSERT_EQ(0, other.openWork());
  ASSERT_EQ(0, d.lockWork(false, false));
  EXPECT_EQ(EWOULDBLOCK, other.lockWork(false, false));
  EXPECT_EQ(static_cast<long>(::getpid()), other.lockHolder());
  EXPECT_EQ(11u, bytes(lock.c_str()).size());
  d.endCopies();
  EXPECT_FALSE(fs::exists(kTmpDir));
  EXPECT_EQ(0, other.lockWork(false, false));
  EXPECT_EQ(0L, d.lockHolder());
  other.endCopies();
  EXPECT_FALSE(fs::exists(kTmpDir));
  other.endWork();
  d.endWork();
}

// sameBytes compares a file with a message of which only the first bytes
// are held: every byte counts, wherever it lies, and so does the length.
TEST_F(DiskTest, SameBytesReadsWhatIsNotHeld) {
  std::string msg;
  for (int i = 0; i < 200000; ++i) msg += static_cast<char>(i * 31 + i / 7);
  put("m", msg);
  auto changed = [&](size_t at) {
    std::string s = msg;
    s[at] = static_cast<char>(s[at] + 1);
    return s;
  };
  struct Case {
    const char* what;
    std::string file;
    Same want;
  };
  const Case cases[] = {
      {"the same", msg, Same::yes},
      {"other first byte", changed(0), Same::no},
      {"other byte past a first piece", changed(70000), Same::no},
      {"other last byte", changed(msg.size() - 1), Same::no},
      {"one byte longer", msg + "x", Same::no},
      {"one byte shorter", msg.substr(0, msg.size() - 1), Same::no},
      {"empty", "", Same::no},
  };
  Handle src;
  ASSERT_EQ(0, d.openRead("m", false, &src));
  for (const Case& c : cases) {
    put("f", c.file);
    Handle f;
    ASSERT_EQ(0, d.openRead("f", false, &f));
    for (size_t held : {size_t{0}, size_t{100}, size_t{65536}, msg.size()}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(held) +
                   " bytes held");
      int err = -1;
      EXPECT_EQ(c.want, sameBytes(d, f, src, msg.size(),
                                  std::string_view(msg).substr(0, held), &err));
      EXPECT_EQ(0, err);
    }
    d.close(f);
  }
  // an empty message is an empty file
  put("e", "");
  Handle e;
  ASSERT_EQ(0, d.openRead("e", false, &e));
  int err = -1;
  EXPECT_EQ(Same::yes, sameBytes(d, e, e, 0, "", &err));
  EXPECT_EQ(Same::no, sameBytes(d, src, e, 0, "", &err));
  d.close(e);
  d.close(src);
}

// procfs has no fsync for its folders or files (EINVAL), as some network
// clients have none for folders: a folder's flush counts as done by every
// call that reaches one, a file's stays a failure.
TEST_F(DiskTest, FolderWithoutFsyncCountsAsFlushed) {
  if (::access("/proc/sys/kernel/ostype", R_OK) != 0)
    GTEST_SKIP() << "no /proc/sys";
  fs::current_path("/proc");
  Handle sys, file;
  ASSERT_EQ(0, d.openFolder("sys", &sys));
  ASSERT_EQ(0, d.openRead("sys/kernel/ostype", true, &file));
  EXPECT_EQ(0, d.flushFolder("sys"));
  EXPECT_EQ(0, d.flush(sys));
  EXPECT_EQ(0, d.flushIn(sys, "."));
  EXPECT_EQ(0, d.flushIn(sys, "kernel"));
  EXPECT_EQ(EINVAL, d.flush(file));
  EXPECT_EQ(EINVAL, d.flushData(file));
  EXPECT_EQ(EINVAL, d.flushIn(sys, "kernel/ostype"));
  d.close(file);
  d.close(sys);
  fs::current_path(dir);
}
