#include "common/common.h"
#include "common/disk.h"
#include "common/posix.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch_test.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

// The wrappers on real entries, in a fresh folder.
using DiskTest = ScratchTest;

TEST_F(DiskTest, ListDirKeepsWhatIsAskedFor) {
  put("a.eml", "");
  put("b.txt", "");
  fs::create_directory("c.eml");
  Names n;
  ASSERT_EQ(
      0, listDir(
             ".", [](std::string_view s) { return s.ends_with(".eml"); }, &n));
  n.sort();
  ASSERT_EQ(2u, n.size());
  EXPECT_EQ("a.eml", n[0]);
  EXPECT_EQ("c.eml", n[1]);
  EXPECT_EQ(ENOENT, listDir(
                        "gone", [](std::string_view) { return true; }, &n));
}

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int err = 0;
    EXPECT_EQ(c.want, exists(c.path, &err));
    EXPECT_EQ(c.err, err);
  }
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
    int to;
    ASSERT_EQ(0, openDir("to", &to));
    put("a", "message");
    put("to/b", "other");
    Fs = f;
    EXPECT_EQ(EEXIST, renameNew("a", to, "b"));
    EXPECT_EQ("message", bytes("a"));
    EXPECT_EQ("other", bytes("to/b"));
    EXPECT_EQ(0, renameNew("a", to, "c"));
    EXPECT_FALSE(fs::exists("a"));
    EXPECT_EQ("message", bytes("to/c"));
    EXPECT_EQ(1u, fs::hard_link_count("to/c"));
    closeFd(to);
  }
  Fs = FsCalls{};
}

TEST_F(DiskTest, OpenDirNeverFollowsALink) {
  fs::create_directory("real");
  fs::create_directory_symlink("real", "link");
  int fd = -1;
  EXPECT_EQ(ENOTDIR, openDir("link", &fd));
  EXPECT_EQ(0, openDir("real", &fd));
  closeFd(fd);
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
  int in;
  ASSERT_EQ(0, openRead("m", false, &in));
  TmpFile t;
  ASSERT_EQ(0, openTmp(".", &t));
  EXPECT_EQ(0, copyAll(in, static_cast<off_t>(text.size()), text, t.fd));
  EXPECT_EQ(EEXIST, linkTmp(&t, "taken"));
  EXPECT_EQ("other", bytes("taken"));
  EXPECT_EQ(0, linkTmp(&t, "copy"));
  dropTmp(&t);
  dropTmp(&t);
  closeFd(in);
  EXPECT_EQ(text, bytes("copy"));
  // nothing else is left in the folder: the copy had no name of its own
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator("."))
    names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"copy", "m", "taken"}));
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
  int n = 0;
  for (const FsCalls& f : forms) {
    SCOPED_TRACE(testing::Message() << f.noLink << f.noRenameNew);
    Fs = f;
    TmpFile t;
    ASSERT_EQ(0, openTmp("bo", &t));
    ASSERT_TRUE(t.name.starts_with(std::string(kTmpDir) + "/.postroom-"));
    ASSERT_EQ(4, ::write(t.fd, "copy", 4));
    EXPECT_EQ(EEXIST, linkTmp(&t, "bo/taken.eml"));
    EXPECT_EQ("other", bytes("bo/taken.eml"));
    const std::string name = "bo/c" + std::to_string(++n) + ".eml";
    EXPECT_EQ(0, linkTmp(&t, name));
    dropTmp(&t);
    EXPECT_EQ("copy", bytes(name.c_str()));
    EXPECT_TRUE(fs::is_empty(kTmpDir));
  }
  // what a killed run left is cleared, and nothing else in the folder
  Fs = FsCalls{FsKind::journal, true, false, false};
  TmpFile t;
  ASSERT_EQ(0, openTmp("bo", &t));
  closeFd(t.fd);
  put((std::string(kTmpDir) + "/keep.eml").c_str(), "not ours");
  dropTmpDir();
  EXPECT_FALSE(fs::exists(t.name));
  EXPECT_TRUE(fs::exists(std::string(kTmpDir) + "/keep.eml"));
  fs::remove(std::string(kTmpDir) + "/keep.eml");
  dropTmpDir();
  EXPECT_FALSE(fs::exists(kTmpDir));
  Fs = FsCalls{};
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
    int want;
  };
  const Case cases[] = {
      {"the same", msg, 1},
      {"other first byte", changed(0), 0},
      {"other byte past a first piece", changed(70000), 0},
      {"other last byte", changed(msg.size() - 1), 0},
      {"one byte longer", msg + "x", 0},
      {"one byte shorter", msg.substr(0, msg.size() - 1), 0},
      {"empty", "", 0},
  };
  int src;
  ASSERT_EQ(0, openRead("m", false, &src));
  const off_t size = static_cast<off_t>(msg.size());
  for (const Case& c : cases) {
    put("f", c.file);
    int fd;
    ASSERT_EQ(0, openRead("f", false, &fd));
    for (size_t held : {size_t{0}, size_t{100}, size_t{65536}, msg.size()}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(held) +
                   " bytes held");
      EXPECT_EQ(c.want, sameBytes(realDisk(), fd, src, size,
                                  std::string_view(msg).substr(0, held)));
    }
    closeFd(fd);
  }
  // an empty message is an empty file
  put("e", "");
  int e;
  ASSERT_EQ(0, openRead("e", false, &e));
  EXPECT_EQ(1, sameBytes(realDisk(), e, e, 0, ""));
  EXPECT_EQ(0, sameBytes(realDisk(), src, e, 0, ""));
  closeFd(e);
  closeFd(src);
}
