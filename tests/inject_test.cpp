// A failure at any call of a run, given in the program's own process by
// the face that fails chosen calls: every call of each kind an undisturbed
// run makes is failed in turn, before it is made and after it has taken
// effect. Each time, every message must be whole exactly once, in the
// working folder or the backup folder; every entry must be one the
// undisturbed run leaves (or the inbox had), whole; a message that has
// left must have both its copies; the failure must be told unless the run
// reached the undisturbed tree anyway; and an undisturbed rerun must reach
// that tree. All of it twice: with moves as the file system makes them, and
// with moves made as copies, as where there are no hard links.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "common/plan.h"
#include "sweep/sweep.h"
#include "tests/support/disk_fault.h"
#include "tests/support/harness.h"
#include "tests/support/in_process.h"

namespace {

// The names that a and b do not hold alike.
std::string differing(const Tree& a, const Tree& b) {
  std::string out;
  for (const auto& [name, bytes] : a)
    if (auto it = b.find(name); it == b.end() || it->second != bytes)
      out += " " + name;
  for (const auto& [name, bytes] : b)
    if (a.count(name) == 0) out += " " + name;
  return out;
}

struct InjectTest : RunTest, testing::WithParamInterface<bool> {
  const bool byCopy = GetParam();
  const std::string b = backupName();
  // The shared inbox: new and existing folders, no backup folder yet, a
  // clash (c1, c2), an identical message (b) and an identical copy on disk
  // (d's, under its -2 name), a file where e's recipient folder must go.
  const Tree inbox = sharedInbox();
  // The copies each message relies on.
  const std::map<std::string, std::vector<std::string>> copies = {
      {"a.eml",
       {"bo.lund/2015-01-08-181028-R.eml", "ann.kay/2015-01-08-181028-S.eml"}},
      {"b.eml",
       {"bo.lund/2015-01-08-181028-R.eml", "ann.kay/2015-01-08-181028-S.eml"}},
      {"c1.eml",
       {"dee.fox/2015-03-02-090507-R.eml", "cy.moss/2015-03-02-090507-S.eml"}},
      {"c2.eml",
       {"dee.fox/2015-03-02-090507-R-2.eml",
        "eve.lin/2015-03-02-090507-S.eml"}},
      {"d.eml",
       {"bo.lund/2015-02-02-101010-R-2.eml",
        "ann.kay/2015-02-02-101010-S.eml"}},
      {"f.eml", {"hal.ito/NotFound-R.eml", "gus.park/NotFound-S.eml"}},
  };
  // When c1's copy fails and c2's goes ahead, c2 takes the first name.
  const std::string tradeA = "dee.fox/2015-03-02-090507-R.eml";
  const std::string tradeB = "dee.fox/2015-03-02-090507-R-2.eml";

  void fill() { lay(inbox); }

  // tree with the clashing pair's names traded, when it holds them.
  Tree traded(const Tree& t) const {
    Tree u = t;
    auto a = t.find(tradeA), bb = t.find(tradeB);
    if (a != t.end()) u[tradeB] = a->second;
    else u.erase(tradeB);
    if (bb != t.end()) u[tradeA] = bb->second;
    else u.erase(tradeA);
    return u;
  }

  // What may stand at any instant, judged against the undisturbed tree.
  void judge(const Tree& now, const Tree& final) const {
    // every message whole exactly once
    for (const auto& [name, bytes] : inbox) {
      if (!name.ends_with(".eml") || name.find('/') != std::string::npos)
        continue;
      int seen = 0;
      for (const std::string& at : {name, b + "/" + name}) {
        auto it = now.find(at);
        if (it == now.end()) continue;
        ++seen;
        EXPECT_EQ(it->second, bytes) << at << " is not whole";
      }
      // two names of one file: a move by link cut short; or, where moves
      // are copies, the message and its whole copy: one cut before the
      // message's own name went. The next run ends either.
      std::error_code ec;
      if (seen == 2 &&
          (byCopy || fs::equivalent(work / name, work / b / name, ec)))
        seen = 1;
      EXPECT_EQ(seen, 1) << name << " is not there exactly once";
    }
    const Tree swapped = traded(final);
    const bool swap = now.count(tradeA) != 0 && final.count(tradeA) != 0 &&
                      now.at(tradeA) != final.at(tradeA);
    const Tree& want = swap ? swapped : final;
    // every entry one of the undisturbed run's or the inbox's, whole
    for (const auto& [name, bytes] : now) {
      if (name.starts_with(".postroom-tmp/")) continue;  // hidden, unnamed
      auto f = want.find(name);
      auto i = inbox.find(name);
      EXPECT_TRUE((f != want.end() && f->second == bytes) ||
                  (i != inbox.end() && i->second == bytes))
          << name << " is not an entry of the finished run";
    }
    // a message that has left has both its copies
    for (const auto& [name, need] : copies) {
      if (now.count(b + "/" + name) == 0) continue;
      for (std::string c : need) {
        if (swap && (c == tradeA || c == tradeB)) c = c == tradeA ? tradeB : tradeA;
        EXPECT_EQ(now.count(c), 1u) << name << " left without " << c;
      }
    }
  }
};

TEST_P(InjectTest, FailureAtAnyCallLosesNothing) {
  const fs::path notes = root / "notes";
  fill();
  FaultDisk counting(realDisk(), Call::kCount, 0, 0);
  counting.batches(4);
  if (byCopy) counting.copyMoves();
  int status = -1;
  const std::string undisturbed = sweepWith(counting, notes, &status);
  ASSERT_EQ(status, 1) << undisturbed;  // e's copy can never be made
  const Tree final = tree();
  ASSERT_EQ(final.count(b + "/a.eml"), 1u);
  // the sweep below fails each of these, not none
  for (Call c : {Call::makeCopy, Call::nameCopy, Call::makeDir, Call::read,
                 byCopy ? Call::moveEnd : Call::moveStart})
    ASSERT_GT(counting.made(c), 0) << callName(c) << "\n" << undisturbed;
  ASSERT_GT(counting.made(Call::flushAll) + counting.made(Call::flush) +
                counting.made(Call::flushData),
            0);

  for (int k = 0; k < static_cast<int>(Call::kCount); ++k) {
    const Call call = static_cast<Call>(k);
    for (int n = 1; n <= counting.made(call); ++n) {
      for (int err : {EIO, ENOSPC}) {
        for (bool after : {false, true}) {
          SCOPED_TRACE(std::string(callName(call)) + " #" + std::to_string(n) +
                       (after ? " after it" : " before it") + ": " +
                       std::strerror(err));
          fs::current_path(root);
          fs::remove_all(work);
          fs::create_directory(work);
          fs::current_path(work);
          fill();
          FaultDisk fault(realDisk(), call, n, err, after);
          fault.batches(4);
          if (byCopy) fault.copyMoves();
          const std::string told = sweepWith(fault, notes, &status);
          ASSERT_TRUE(fault.fired());
          const Tree now = tree();
          judge(now, final);
          if (now != final && now != traded(final)) {
            EXPECT_EQ(status, 1);
            EXPECT_NE(told.find("Cannot "), std::string::npos) << told;
          }
          FaultDisk plain(realDisk(), Call::kCount, 0, 0);
          if (byCopy) plain.copyMoves();
          sweepWith(plain, notes, &status);
          const Tree again = tree();
          EXPECT_TRUE(again == final || again == traded(final))
              << "the rerun did not reach the finished tree: it differs in"
              << differing(again, final);
          if (HasFailure()) return;
        }
      }
    }
  }
}

// The face's log gives the calls in the order the run made them: no copy
// is named before a flush that reaches its data, as the file system of the
// run needs it (one for everything written; the copy itself, or, where one
// file's flush flushes the device, any copy).
using FaultLogTest = RunTest;

TEST_F(FaultLogTest, EveryCopyIsFlushedBeforeItIsNamed) {
  lay(sharedInbox());
  FaultDisk counting(realDisk(), Call::kCount, 0, 0);
  counting.batches(4);
  int status = -1;
  const std::string notes = sweepWith(counting, root / "notes", &status);
  ASSERT_EQ(status, 1) << notes;  // e's copy can never be made
  const FsKind kind = counting.kind();
  if (kind == FsKind::memory)
    GTEST_SKIP() << "the temporary folder's file system keeps nothing to "
                    "flush";
  std::map<Handle, bool> flushed;  // copy made -> its data flushed since
  int named = 0;
  for (const Seen& s : counting.log()) {
    if (s.failed) continue;
    switch (s.call) {
      case Call::makeCopy:
        flushed[s.h] = false;
        break;
      case Call::flushAll:
        for (auto& [h, done] : flushed) done = true;
        break;
      case Call::flush:
        if (kind == FsKind::device)
          for (auto& [h, done] : flushed) done = true;
        [[fallthrough]];
      case Call::flushData:
        if (flushed.count(s.h) != 0) flushed[s.h] = true;
        break;
      case Call::nameCopy:
        ++named;
        EXPECT_EQ(flushed.count(s.h), 1u) << s.arg << " named, never made";
        EXPECT_TRUE(flushed[s.h]) << s.arg << " named before its flush";
        break;
      default:
        break;
    }
  }
  EXPECT_GT(named, 0) << notes;
}

// Another program changes the folder right before a chosen call of the
// run (the face's hook): the message that leaves is always the file that
// was copied, and a name in the backup folder is taken for a move cut
// short only when the message's copies stand. Twice: moves as the file
// system makes them, and as copies, as on FAT, exFAT and shares.
struct LiveTest : RunTest, testing::WithParamInterface<bool> {
  const bool byCopy = GetParam();
  const std::string b = backupName();
  const std::string m =
      message("ann.kay", "bo.lund", "Thu, 8 Jan 2015 18:10:28 +0100");
  const std::string r = "bo.lund/2015-01-08-181028-R.eml";
  const std::string s = "ann.kay/2015-01-08-181028-S.eml";
  int status = -1;

  std::string sweepThrough(FaultDisk* d) {
    if (byCopy) d->copyMoves();
    return sweepWith(*d, root / "notes", &status);
  }
};

TEST_P(LiveTest, MessageChangedWhileFiledStays) {
  const std::string v2 =
      message("ann.kay", "bo.lund", "Thu, 8 Jan 2015 18:10:28 +0100", "v2");
  auto renameOver = [&] {
    put("a.eml.new", v2);
    fs::rename(work / "a.eml.new", work / "a.eml");
  };
  auto append = [&] {
    std::FILE* f = std::fopen((work / "a.eml").string().c_str(), "ab");
    std::fputs("more\r\n", f);
    std::fclose(f);
  };
  struct Case {
    const char* what;
    Call call;
    int count;
    bool renamed;  // else appended
    bool copied;   // the copies of the first version were named
  };
  const Case cases[] = {
      {"a new version saved by rename before the copies are named",
       Call::nameCopy, 1, true, true},
      // where moves are copies, the third name is the message's own copy
      // in the backup folder: the new version is caught before the old
      // name goes
      {"a new version saved by rename after the first copy is named",
       Call::nameCopy, byCopy ? 3 : 2, true, true},
      {"a writer appends while the copies are made", Call::makeCopy, 2, false,
       false},
      {"a writer appends before the copies are named", Call::nameCopy, 1, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(work)) fs::remove_all(e.path());
    put("a.eml", m);
    FaultDisk d(realDisk(), Call::kCount, 0, 0);
    d.hook(c.call, c.count,
           c.renamed ? std::function<void()>(renameOver)
                     : std::function<void()>(append));
    const std::string told = sweepThrough(&d);
    EXPECT_EQ(1, status) << told;
    EXPECT_NE(told.find("Cannot Move: a.eml: changed while it was filed\n"),
              std::string::npos)
        << told;
    EXPECT_NE(told.find("All Emails Moved: 0\n"), std::string::npos) << told;
    const std::string now = c.renamed ? v2 : m + "more\r\n";
    Tree want = {{"a.eml", now}, {"bo.lund/", ""}, {"ann.kay/", ""}};
    if (c.copied) {
      want[r] = m;
      want[s] = m;
    }
    Tree t = tree();
    // a backup copy of the first version may stand, named before the
    // check that kept the message's own name
    if (byCopy && t.count(b + "/a.eml") != 0) {
      EXPECT_EQ(t[b + "/a.eml"], m);
    }
    t.erase(b + "/a.eml");
    t.erase(b + "/");
    EXPECT_EQ(t, want);
  }
}

TEST_P(LiveTest, SameBytesInTheBackupFolderAreAMoveCutShortOnlyWithCopies) {
  struct Case {
    const char* what;
    bool copies;  // both copies stand with the message's bytes
    bool moved;   // the message's name goes
  };
  const Case cases[] = {
      {"planted, no copies: a clash", false, false},
      {"a move by copy cut short before the message's name went", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(work)) fs::remove_all(e.path());
    Tree t = {{"a.eml", m}, {b + "/", ""}, {b + "/a.eml", m}};
    if (c.copies)
      t.insert({{"bo.lund/", ""}, {r, m}, {"ann.kay/", ""}, {s, m}});
    lay(t);
    FaultDisk d(realDisk(), Call::kCount, 0, 0);
    const std::string told = sweepThrough(&d);
    // Where names are file numbers and moves are not copies, only the very
    // same file is a move cut short: the same bytes are a clash there.
    const bool moved = c.moved && (byCopy || !planFor(d.kind()).stableIds);
    const Tree now = tree();
    EXPECT_EQ(now.at(b + "/a.eml"), m);
    if (moved) {
      EXPECT_EQ(0, status) << told;
      EXPECT_EQ(now.count("a.eml"), 0u);
      EXPECT_EQ(told, "\nAll Emails Moved: 1\n");
    } else {
      EXPECT_EQ(1, status) << told;
      EXPECT_EQ(now.at("a.eml"), m);
      EXPECT_NE(
          told.find("Cannot Move: a.eml -> " + b + "/a.eml: File exists\n"),
          std::string::npos)
          << told;
      EXPECT_NE(told.find("All Emails Moved: 0\n"), std::string::npos) << told;
    }
    // A message that left has both its copies.
    if (now.count("a.eml") == 0) {
      EXPECT_EQ(now.at(r), m);
      EXPECT_EQ(now.at(s), m);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Moves, LiveTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "ByCopy" : "AsTheFileSystemMakes";
                         });

INSTANTIATE_TEST_SUITE_P(Moves, InjectTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "ByCopy" : "AsTheFileSystemMakes";
                         });

}  // namespace
