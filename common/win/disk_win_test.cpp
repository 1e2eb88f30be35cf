// The Win32 face against a fresh temporary folder: every call of Disk,
// what Windows cannot hold refused before it reaches the file system.
#include "common/win/disk_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"

namespace fs = std::filesystem;

namespace {

// The path of UTF-8 bytes, and back.
fs::path pathOf(const std::string& utf8) {
  // Building the path from a u8string makes the bytes read as UTF-8 and not as the narrow code
  // page, so non-ASCII names reach Windows as the test wrote them.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string utf8Of(const fs::path& p) {
  // The generic form gives '/' between components, which is what the sets compared against tree()
  // are written with, such as "bo/taken.eml".
  const std::u8string s = p.generic_u8string();
  return std::string(s.begin(), s.end());
}

// Each test runs with a fresh folder under the temporary folder as the working folder, so every
// relative name in a test lands in that folder; start is kept to go back to.
struct WinDiskTest : testing::Test {
  fs::path start = fs::current_path(), dir;
  std::unique_ptr<Disk> d = newWinDisk();

  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() /
          ("postroom-" + std::to_string(rd()) + std::to_string(rd()));
    ASSERT_TRUE(fs::create_directory(dir));
    fs::current_path(dir);
  }
  void TearDown() override {
    // d goes first, which lets go of its work lock as OneRunAtATimeAndTheFolderLeftAsItWas shows,
    // before the working folder is left and removed.
    d.reset();
    fs::current_path(start);
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir, ec);
  }
  static void put(const fs::path& name, const std::string& bytes) {
    // The unnamed stream closes at the end of the statement, so the bytes are written before the
    // next step reads them.
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static std::string bytes(const fs::path& name) {
    std::ifstream f(name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Every entry under the working folder, folders ending in '/'.
  static std::set<std::string> tree() {
    std::set<std::string> t;
    // Names come back relative to the working folder, so a test can compare the whole tree before
    // and after to show nothing was made or left.
    for (auto& e : fs::recursive_directory_iterator("."))
      t.insert(utf8Of(e.path().lexically_relative(".")) +
               (e.is_directory() ? "/" : ""));
    return t;
  }
  static DWORD attributes(const std::string& utf8) {
    return GetFileAttributesW(pathOf(utf8).wstring().c_str());
  }
  // A copy of the message at path, named name, made and named by d.
  int copy(const std::string& path, const std::string& folder,
           const std::string& name, std::string_view head = {}) {
    Handle src;
    if (int e = d->openRead(path, true, &src); e != 0) return e;
    Entry info;
    d->info(src, &info);
    Pending p;
    int e = d->makeCopy(path, src, info.size, head, folder, folder + "/" + name,
                        &p);
    if (e == 0) e = d->flush(p.h);
    if (e == 0) e = d->nameCopy(&p, folder + "/" + name);
    // Named copies survive dropCopy, as CopiesAreWholeHiddenUntilNamedAndNeverReplace shows, so it
    // is called on success as well.
    d->dropCopy(&p);
    d->close(src);
    return e;
  }
};

// A filter for list that keeps every name.
bool always(std::string_view) { return true; }

TEST_F(WinDiskTest, ListGivesEveryNameInUtf8) {
  put("a.eml", "");
  put(pathOf("caf\xC3\xA9 \xF0\x9F\x93\xA7.eml"), "");
  put("b.txt", "");
  fs::create_directory("c.eml");
  Names n;
  // The filter sees each name; the folder c.eml passes as well as the files, and b.txt is left
  // out.
  ASSERT_EQ(
      0, d->list(
             ".", [](std::string_view s) { return s.ends_with(".eml"); }, &n));
  // Sorted first, since list promises no order; "c.eml" sorts before "caf…" as 'e' < 'f'.
  n.sort();
  ASSERT_EQ(3u, n.size());
  EXPECT_EQ("a.eml", n[0]);
  EXPECT_EQ("c.eml", n[1]);
  EXPECT_EQ("caf\xC3\xA9 \xF0\x9F\x93\xA7.eml", n[2]);
  Names none;
  // A failed list leaves the names it was given empty.
  EXPECT_EQ(ENOENT, d->list("gone", always, &none));
  EXPECT_EQ(ENOTDIR, d->list("b.txt", always, &none));
  EXPECT_EQ(0u, none.size());
}

TEST_F(WinDiskTest, ExistsTellsThreeOutcomes) {
  put("file", "xyz");
  fs::create_directory("dir");
  int err = 0;
  Entry e;
  EXPECT_EQ(Exists::present, d->exists("file", &err, &e));
  EXPECT_TRUE(e.regular);
  EXPECT_FALSE(e.folder);
  EXPECT_EQ(3u, e.size);
  EXPECT_EQ(Exists::present, d->exists("dir", &err, &e));
  EXPECT_TRUE(e.folder);
  EXPECT_FALSE(e.regular);
  EXPECT_EQ(Exists::absent, d->exists("gone", &err, &e));
  EXPECT_EQ(ENOENT, err);
  // A missing parent folder is plain absence, unlike a file standing where a folder must be.
  EXPECT_EQ(Exists::absent, d->exists("dir/gone", &err, &e));
  // A file where a folder must be: Linux's answer, in Linux's words.
  EXPECT_EQ(Exists::unknown, d->exists("file/x", &err, &e));
  EXPECT_EQ(ENOTDIR, err);
  EXPECT_EQ("Not a directory", errorWords(err));
  // A name Windows cannot hold is absent, and making it is refused.
  EXPECT_EQ(Exists::absent, d->exists("nul", &err, &e));
  EXPECT_EQ(ENOENT, err);

  std::vector<Look> looks;
  // One Look per name, in the order given, each with the same outcomes and info that exists gives.
  d->existsMany(".", {"file", "gone", "dir"}, &looks);
  ASSERT_EQ(3u, looks.size());
  EXPECT_EQ(Exists::present, looks[0].what);
  EXPECT_EQ(3u, looks[0].info.size);
  EXPECT_EQ(Exists::absent, looks[1].what);
  EXPECT_EQ(Exists::present, looks[2].what);
}

TEST_F(WinDiskTest, IdentityTellsTheSameFileOnly) {
  put("a", "x");
  put("b", "x");
  // c is a second name for a's file, so only the pair a and c is the same entry; b has the same
  // bytes but is a file of its own.
  ASSERT_TRUE(CreateHardLinkW(L"c", L"a", nullptr));
  EXPECT_TRUE(d->sameEntry("a", "c"));
  EXPECT_FALSE(d->sameEntry("a", "b"));
  EXPECT_FALSE(d->sameEntry("a", "gone"));
  int err;
  Entry ea, eb;
  d->exists("a", &err, &ea);
  d->exists("b", &err, &eb);
  EXPECT_NE(ea.ino, eb.ino);
}

TEST_F(WinDiskTest, MakeDirNeverTakesAName) {
  put("file", "x");
  EXPECT_EQ(0, d->makeDir("new"));
  EXPECT_TRUE(fs::is_directory("new"));
  // EEXIST whether the name is taken by a folder or a file, and the file's bytes are kept.
  EXPECT_EQ(EEXIST, d->makeDir("new"));
  EXPECT_EQ(EEXIST, d->makeDir("file"));
  EXPECT_EQ("x", bytes("file"));
  EXPECT_EQ(ENOENT, d->makeDir("gone/new"));
  EXPECT_EQ(ENOTDIR, d->makeDir("file/new"));
  EXPECT_EQ(0, d->mayWrite("new"));
}

TEST_F(WinDiskTest, ReadsWholeAndAtAnOffset) {
  put("m.eml", "0123456789");
  fs::create_directory("d.eml");
  Handle h;
  ASSERT_EQ(0, d->openRead("m.eml", true, &h));
  char buf[16];
  size_t got = 0;
  ASSERT_EQ(0, d->read(h, buf, 4, &got));
  EXPECT_EQ("0123", std::string(buf, got));
  // Six bytes in, sixteen asked of a ten-byte file gives the last four.
  ASSERT_EQ(0, d->readAt(h, buf, 16, 6, &got));
  EXPECT_EQ("6789", std::string(buf, got));
  // read goes on from 4, where the first read stopped, not from 10 where readAt ended.
  ASSERT_EQ(0, d->read(h, buf, 16, &got));  // the offset was left alone
  EXPECT_EQ("456789", std::string(buf, got));
  Entry e;
  ASSERT_EQ(0, d->info(h, &e));
  EXPECT_TRUE(e.regular);
  EXPECT_EQ(10u, e.size);
  d->close(h);
  // A folder opens for reading; only the read is refused.
  ASSERT_EQ(0, d->openRead("d.eml", true, &h));
  EXPECT_EQ(EISDIR, d->read(h, buf, 16, &got));
  d->close(h);
  EXPECT_EQ(ENOENT, d->openRead("gone.eml", true, &h));
  // A failed open leaves the handle at kNone.
  EXPECT_EQ(kNone, h);
}

TEST_F(WinDiskTest, LinksAreNeverFollowedWhereTheyMustNotBe) {
  put("a.eml", "a");
  fs::create_directory("dir");
  // Wine 8 says it made a link and makes none.
  if (!CreateSymbolicLinkW(L"l.eml", L"a.eml", 0) ||
      !CreateSymbolicLinkW(L"ld", L"dir", SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      GetFileAttributesW(L"l.eml") == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "no symbolic links can be made here";
  Handle h;
  // true refuses a link with ELOOP; false follows it to a.eml.
  EXPECT_EQ(ELOOP, d->openRead("l.eml", true, &h));
  ASSERT_EQ(0, d->openRead("l.eml", false, &h));
  char c;
  size_t got;
  EXPECT_EQ(0, d->read(h, &c, 1, &got));
  EXPECT_EQ('a', c);
  d->close(h);
  // A link to a folder is not taken as the folder.
  EXPECT_EQ(ENOTDIR, d->openFolder("ld", &h));
  int err;
  Entry e;
  // exists looks at the link itself: present but not regular, and not the same entry as its
  // target.
  EXPECT_EQ(Exists::present, d->exists("l.eml", &err, &e));
  EXPECT_FALSE(e.regular);
  EXPECT_FALSE(d->sameEntry("l.eml", "a.eml"));
}

TEST_F(WinDiskTest, CopiesAreWholeHiddenUntilNamedAndNeverReplace) {
  // 200003 bytes, so most of the copy must come from the source and not from the 1000-byte head.
  const std::string text = std::string(200000, 'm') + "end";
  put("m.eml", text);
  fs::create_directory("bo");
  put("bo/taken.eml", "old");
  d->beginCopies();
  Handle src;
  ASSERT_EQ(0, d->openRead("m.eml", true, &src));
  Pending p;
  // The first bytes come from what was read, the rest from the message.
  ASSERT_EQ(0, d->makeCopy("m.eml", src, text.size(), text.substr(0, 1000),
                           "bo", "bo/new.eml", &p));
  ASSERT_NE(kNone, p.h);
  // Until named, the copy lives only under .postroom-tmp with its hidden name; bo/new.eml does not
  // exist yet.
  EXPECT_EQ((std::set<std::string>{"bo/", "bo/taken.eml", "m.eml",
                                   ".postroom-tmp/", p.hidden}),
            tree());
  EXPECT_TRUE(attributes(p.hidden) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(attributes(".postroom-tmp") & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(0, d->flush(p.h));
  // A taken name is refused and keeps its old bytes, and the pending copy can still be named
  // again.
  EXPECT_EQ(EEXIST, d->nameCopy(&p, "bo/taken.eml"));
  EXPECT_EQ("old", bytes("bo/taken.eml"));
  // A name Windows cannot hold is refused at naming too.
  EXPECT_EQ(EINVAL, d->nameCopy(&p, "bo/nul.eml"));
  ASSERT_EQ(0, d->nameCopy(&p, "bo/new.eml"));
  EXPECT_EQ(0, d->flushData(p.h));
  d->dropCopy(&p);
  d->dropCopy(&p);  // twice is safe
  EXPECT_EQ(text, bytes("bo/new.eml"));
  // Naming the copy drops the hidden attribute it had while pending.
  EXPECT_FALSE(attributes("bo/new.eml") & FILE_ATTRIBUTE_HIDDEN);

  // A copy let go unnamed is gone; a message shorter than told, too.
  ASSERT_EQ(0,
            d->makeCopy("m.eml", src, text.size(), {}, "bo", "bo/x.eml", &p));
  d->dropCopy(&p);
  // One byte more than the message holds: the copy fails with ENODATA and leaves no handle.
  EXPECT_EQ(ENODATA, d->makeCopy("m.eml", src, text.size() + 1, {}, "bo",
                                 "bo/y.eml", &p));
  EXPECT_EQ(kNone, p.h);
  d->close(src);
  // What a killed run left is cleared, and the folder goes with the run.
  put(".postroom-tmp/.postroom-0123456789abcdef.tmp", "left");
  // beginCopies clears the leftover, endCopies takes the folder away, and only the real files are
  // left.
  d->beginCopies();
  d->endCopies();
  EXPECT_EQ(
      (std::set<std::string>{"bo/", "bo/new.eml", "bo/taken.eml", "m.eml"}),
      tree());
}

TEST_F(WinDiskTest, MovesNeverReplace) {
  put("a.eml", "a");
  put("b.eml", "b");
  put("file", "");
  fs::create_directory("back");
  put("back/b.eml", "older b");
  Handle h;
  ASSERT_EQ(0, d->openFolder("back", &h));
  bool linked = true;
  // A move is two steps; moveEnd is needed only when moveStart reports linked.
  ASSERT_EQ(0, d->moveStart("a.eml", h, "a.eml", &linked));
  if (linked) {
    EXPECT_EQ(0, d->moveEnd("a.eml", h, "a.eml"));
  }
  // b.eml stays put and back/b.eml keeps "older b".
  EXPECT_EQ(EEXIST, d->moveStart("b.eml", h, "b.eml", &linked));
  EXPECT_EQ(ENOENT, d->moveStart("gone.eml", h, "gone.eml", &linked));
  EXPECT_EQ(EINVAL, d->moveStart("b.eml", h, "aux.eml", &linked));
  // flushIn takes the folder itself as "." or a name in it.
  EXPECT_EQ(0, d->flushIn(h, "."));
  EXPECT_EQ(0, d->flushIn(h, "a.eml"));
  EXPECT_EQ(0, d->flush(h));
  EXPECT_EQ(0, d->flushFolder("back"));
  EXPECT_EQ(0, d->flushFolder("."));
  EXPECT_EQ(ENOENT, d->flushFolder("gone"));
  EXPECT_EQ(0, d->flushAll());
  d->close(h);
  EXPECT_EQ("a", bytes("back/a.eml"));
  EXPECT_EQ("b", bytes("b.eml"));
  EXPECT_EQ("older b", bytes("back/b.eml"));
  EXPECT_FALSE(fs::exists("a.eml"));
  EXPECT_EQ(ENOTDIR, d->openFolder("file", &h));
  EXPECT_EQ(ENOENT, d->openFolder("gone", &h));

  EXPECT_EQ(0, d->removeName("file"));
  // A second removal finds nothing, and a folder is never removed by removeName.
  EXPECT_EQ(ENOENT, d->removeName("file"));
  EXPECT_EQ(EISDIR, d->removeName("back"));
}

TEST_F(WinDiskTest, OneRunAtATimeAndTheFolderLeftAsItWas) {
  put("m.eml", "m");
  const auto before = tree();
  {
    auto other = newWinDisk();
    // The first argument true takes the lock shared by runs that change nothing, the second waits
    // for it; d holds it alone here.
    ASSERT_EQ(0, d->lockWork(false, false));
    EXPECT_EQ(EWOULDBLOCK, other->lockWork(false, false));
    EXPECT_EQ(EWOULDBLOCK, other->lockWork(true, false));
    // One that waits gets it once the holder ends.
    std::atomic<bool> done = false;
    int got = -1;
    std::thread waiter([&] {
      got = other->lockWork(false, true);
      done = true;
    });
    // The waiter is given 300 ms; still not done shows it waits rather than failing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    // Ending d lets the lock go, and the waiter then gets it.
    d.reset();
    waiter.join();
    EXPECT_EQ(0, got);
  }
  // The lock leaves nothing in the working folder.
  EXPECT_EQ(before, tree());
  // Runs that change nothing share it, and keep out one that changes.
  auto a = newWinDisk(), b = newWinDisk(), c = newWinDisk();
  EXPECT_EQ(0, a->lockWork(true, false));
  EXPECT_EQ(0, b->lockWork(true, false));
  // Two shared holders keep out one that wants it alone.
  EXPECT_EQ(EWOULDBLOCK, c->lockWork(false, false));
  a.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(before, tree());
}

TEST_F(WinDiskTest, PathsPastMaxPath) {
  std::string deep = ".";
  for (int i = 0; i < 7; ++i) {
    // Each level adds "/", 45 letters and "@example.org", 58 characters, so seven give 1 + 7 × 58
    // = 407 characters before the working folder is added.
    deep += "/" + std::string(45, char('a' + i)) + "@example.org";
    ASSERT_EQ(0, d->makeDir(deep)) << deep.size();
  }
  ASSERT_GT(deep.size() + fs::current_path().native().size(), 300u);
  put("m.eml", "long way");
  // Copying, listing, moving and identity are all tried through the long path.
  ASSERT_EQ(0, copy("m.eml", deep, "copy.eml"));
  int err = 0;
  Entry e;
  EXPECT_EQ(Exists::present, d->exists(deep + "/copy.eml", &err, &e));
  EXPECT_EQ(8u, e.size);
  Names n;
  ASSERT_EQ(0, d->list(deep, always, &n));
  ASSERT_EQ(1u, n.size());
  EXPECT_EQ("copy.eml", n[0]);
  Handle h;
  ASSERT_EQ(0, d->openFolder(deep, &h));
  bool linked;
  ASSERT_EQ(0, d->moveStart("m.eml", h, "m.eml", &linked));
  EXPECT_EQ(EEXIST, d->moveStart(deep + "/copy.eml", h, "m.eml", &linked));
  EXPECT_EQ(0, d->flushIn(h, "m.eml"));
  d->close(h);
  // deep/../last/m.eml names the same file as deep/m.eml, so ".." works in a long path.
  EXPECT_TRUE(d->sameEntry(
      deep + "/m.eml",
      deep + "/../" + deep.substr(deep.rfind('/') + 1) + "/m.eml"));
  EXPECT_EQ(0, d->flushAll());
  // endCopies removes the temporary folder the copy made.
  d->endCopies();
}

TEST_F(WinDiskTest, NamesWindowsCannotHoldReachNothing) {
  put("m.eml", "m");
  fs::create_directory("back");
  const auto before = tree();
  // Reserved device names in any case, alone or with an extension, trailing dot or space;
  // characters Windows forbids; a trailing dot or space; a control character; a backslash; and two
  // raw byte strings.
  const std::string bad[] = {
      "CON",    "con", "nul.txt", "Aux.eml", "COM1", "lpt9.x", "PRN. ",
      "nul .a", "a:b", "a:b.eml", "a?",      "a*",   "a\"b",   "<a>",
      "a|b",    "a.",  "a ",      "a\x01",   "a\\b", "\xC3",   "\xED\xA0\x80"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_EQ(EINVAL, d->makeDir(name));
    EXPECT_EQ(EINVAL, d->makeDir("back/" + name));
    // The bad name is tried as the target folder and, on the next line, as the final name.
    EXPECT_EQ(EINVAL, copy("m.eml", name, "x.eml"));
    EXPECT_EQ(EINVAL, copy("m.eml", "back", name));
    Handle h;
    EXPECT_EQ(EINVAL, d->openRead(name, true, &h));
    EXPECT_EQ(EINVAL, d->openFolder(name, &h));
    ASSERT_EQ(0, d->openFolder("back", &h));
    bool linked;
    EXPECT_EQ(EINVAL, d->moveStart("m.eml", h, name, &linked));
    d->close(h);
    int err = 0;
    Entry e;
    // Looking a bad name up gives absence with ENOENT, not EINVAL.
    EXPECT_EQ(Exists::absent, d->exists(name, &err, &e));
    EXPECT_EQ(ENOENT, err);
    EXPECT_EQ(Exists::absent, d->exists("back/" + name, &err, &e));
    EXPECT_EQ(EINVAL, d->removeName(name));
  }
  d->endCopies();
  // None of the refused calls left anything behind.
  EXPECT_EQ(before, tree());
}

TEST_F(WinDiskTest, TodayIsTheLocalDate) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char want[16];
  // The local date as YYYY-MM-DD, the form today() is held to.
  std::snprintf(want, sizeof want, "%04u-%02u-%02u", unsigned{t.wYear},
                unsigned{t.wMonth}, unsigned{t.wDay});
  EXPECT_EQ(want, d->today());
  // The file system kind here is other, and batches have a nonzero limit.
  EXPECT_EQ(FsKind::other, d->kind());
  EXPECT_GT(d->batchLimit(), 0u);
}

}  // namespace
