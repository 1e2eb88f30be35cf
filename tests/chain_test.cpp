// Long chains of numbered copy names, and headers read window by window:
// the first free name of the chain, never a copy beside an identical one,
// wherever in the chain, in which batch or run the names were taken.
#include "common/common.h"
#include "tests/support/disk_fault.h"
#include "tests/support/harness.h"
#include "tests/support/in_process.h"

using ChainTest = RunTest;

namespace {

// A message from ann.kay to bo.lund without a Date: its copies are named
// NotFound-R.eml, NotFound-R-2.eml, ... and NotFound-S.eml, ...
std::string undated(const std::string& body) {
  return "Received: x\r\nFrom: ann.kay\r\nTo: bo.lund\r\n\r\n" + body + "\r\n";
}

std::string numbered(std::string path, int k) {
  if (k > 1) path.append("-").append(std::to_string(k));
  return path.append(".eml");
}
std::string r(int k) { return numbered("bo.lund/NotFound-R", k); }
std::string s(int k) { return numbered("ann.kay/NotFound-S", k); }

}  // namespace

// bo.lund holds a chain of `length` names with a gap, a file of the same
// size as a.eml but other bytes, and b.eml's very bytes further on than
// the gap. A long chain is looked up a block at a time: the gap and both
// files fall inside blocks.
struct ChainShape {
  int length, gap, sameSize, identical;
};

class ChainShapeTest : public RunTest,
                       public ::testing::WithParamInterface<ChainShape> {};

INSTANTIATE_TEST_SUITE_P(Shapes, ChainShapeTest,
                         ::testing::Values(ChainShape{30, 21, 5, 27},
                                           ChainShape{3000, 2100, 500, 2700}),
                         [](const auto& info) {
                           return "Of" + std::to_string(info.param.length);
                         });

TEST_P(ChainShapeTest, NumberedNamesFollowTheChain) {
  const ChainShape c = GetParam();
  const std::string m1 = undated("first"), m2 = undated("second message"),
                    m3 = undated("third one"), m4 = undated("fir5t");
  ASSERT_EQ(m1.size(), m4.size());
  Tree before;
  fs::create_directory("bo.lund");
  for (int k = 1; k <= c.length; ++k) {
    if (k == c.gap) continue;
    std::string bytes = "older copy " + std::to_string(k);
    if (k == c.sameSize)
      bytes = undated("firsT");  // same size as a.eml, other bytes
    if (k == c.identical) bytes = m2;
    put(r(k), bytes);
    before[r(k)] = bytes;
  }
  put("a.eml", m1);
  put("b.eml", m2);
  put("c.eml", m3);
  put("d.eml", m1);  // meets a.eml's copies while they wait in the batch
  put("e.eml", m4);  // the size of a.eml, other bytes
  const std::string b = backupName();
  const std::string made = "Make Folder: ann.kay\nMake Backup Folder: " + b +
                           "\n\nAll Emails Moved: 5\n";

  // The dry run tells the very copies the run then makes, its plan on
  // standard output and the notes of the run on standard error.
  EXPECT_EQ(run("-n"), made);
  EXPECT_EQ(out(), "Copy: a.eml -> " + r(c.gap) + "\nCopy: a.eml -> " + s(1) +
                       "\nMove: a.eml -> " + b +
                       "/a.eml\n"
                       "Copy: b.eml -> " +
                       s(2) + "\nMove: b.eml -> " + b +
                       "/b.eml\n"
                       "Copy: c.eml -> " +
                       r(c.length + 1) + "\nCopy: c.eml -> " + s(3) +
                       "\nMove: c.eml -> " + b +
                       "/c.eml\n"
                       "Move: d.eml -> " +
                       b +
                       "/d.eml\n"
                       "Copy: e.eml -> " +
                       r(c.length + 2) + "\nCopy: e.eml -> " + s(4) +
                       "\nMove: e.eml -> " + b + "/e.eml\n");

  EXPECT_EQ(run(), made);
  EXPECT_EQ(0, status);
  Tree want = before;
  want.insert({{"bo.lund/", ""},
               {r(c.gap), m1},
               {r(c.length + 1), m3},
               {r(c.length + 2), m4},
               {"ann.kay/", ""},
               {s(1), m1},
               {s(2), m2},
               {s(3), m3},
               {s(4), m4},
               {b + "/", ""},
               {b + "/a.eml", m1},
               {b + "/b.eml", m2},
               {b + "/c.eml", m3},
               {b + "/d.eml", m1},
               {b + "/e.eml", m4}});
  EXPECT_EQ(tree(), want);
}

// Batches of four messages (the descriptor limit makes them so), a copy
// whose name fails in the first batch, and a second run: each message
// still takes the first free name, and one identical to a copy anywhere
// in the chain adds none.
TEST_F(ChainTest, ChainGoesOnAcrossBatchesAndRuns) {
  if (!kLinuxCalls) GTEST_SKIP() << kNoLinuxCalls;
  std::string x[10];
  for (int i = 0; i < 10; ++i) {
    const std::string n(1, static_cast<char>('0' + i));
    x[i] = undated("message " + n);
    put("x" + n + ".eml", x[i]);
  }
  put("y.eml", x[2]);
  const std::string b = backupName();
  // Copies are named in the order they were made: the fifth name given is
  // x2.eml's recipient copy. (LeakSanitizer cannot work under ptrace(2).)
  EXPECT_EQ(run("",
                "ulimit -n 40 && ASAN_OPTIONS=detect_leaks=0 strace -f -qq "
                "-o /dev/null -e inject=linkat:error=EIO:when=5"),
            "Make Folder: bo.lund\nMake Folder: ann.kay\n"
            "Make Backup Folder: " +
                b + "\nCannot Copy: x2.eml -> " + r(3) +
                ": Input/output error\nMessages Left: 1\n\nAll Emails Moved: "
                "10\n");
  EXPECT_EQ(1, status);
  Tree want = {
      {"bo.lund/", ""}, {"ann.kay/", ""}, {b + "/", ""}, {"x2.eml", x[2]}};
  // x4.eml, in the next batch, takes the name x2.eml's copy did not get
  const int rk[10] = {1, 2, 0, 4, 3, 5, 6, 7, 8, 9};
  for (int i = 0; i < 10; ++i) {
    if (i != 2) {
      want[r(rk[i])] = x[i];
      want[b + "/x" + std::string(1, static_cast<char>('0' + i)) + ".eml"] =
          x[i];
    }
    want[s(i + 1)] = x[i];
  }
  want[r(10)] = x[2];  // y.eml: x2.eml's sender copy stands at -S-3
  want[b + "/y.eml"] = x[2];
  EXPECT_EQ(tree(), want);

  // The next run: x2.eml meets its copy at -10, at the chain's end.
  const std::string z = undated("new"), z2 = undated("newer");
  put("z.eml", z);
  put("z2.eml", z2);
  EXPECT_EQ(run("", "ulimit -n 40 &&"), "\nAll Emails Moved: 3\n");
  EXPECT_EQ(0, status);
  want.erase("x2.eml");
  want.insert({{b + "/x2.eml", x[2]},
               {r(11), z},
               {s(11), z},
               {r(12), z2},
               {s(12), z2},
               {b + "/z.eml", z},
               {b + "/z2.eml", z2}});
  EXPECT_EQ(tree(), want);
}

// Headers whose line meets the end of the first reading window at every
// byte: before the name, inside it, inside the value, between the "\r" and
// the "\n". Each is read as the one line it is.
TEST_F(ChainTest, HeaderLineAcrossTheReadingWindow) {
  struct Row {
    std::string name, path;  // the message, and its sender copy
  };
  std::vector<Row> rows;
  Tree want;
  const std::string b = backupName();
  int i = 0;
  auto add = [&](const std::string& header, size_t back) {
    ++i;
    const std::string id = std::to_string(i);
    const std::string date =
        "Thu, 8 Jan 2015 18:" + std::to_string(10 + i) + ":00 +0100";
    const std::string stamp = "2015-01-08-18" + std::to_string(10 + i) + "00";
    const std::string lines[3] = {"From: from" + id + ".kay\r\n",
                                  "To: Lund <to" + id + ".lund>\r\n",
                                  "Date: " + date + "\r\n"};
    std::string top = "Received: x\r\n", late;
    for (const std::string& l : lines)
      (l.rfind(header, 0) == 0 ? late : top) += l;
    // The late line starts back bytes before the window's end.
    const size_t pad = kWindow - back - top.size() - 9;
    const std::string m = top + "X-Pad: " + std::string(pad, 'p') + "\r\n" +
                          late + "\r\nbody\r\n";
    ASSERT_EQ(m.find(late), kWindow - back);
    const std::string name = "m" + id + ".eml";
    put(name, m);
    want["to" + id + ".lund/"] = "";
    want["to" + id + ".lund/" + stamp + "-R.eml"] = m;
    want["from" + id + ".kay/"] = "";
    want["from" + id + ".kay/" + stamp + "-S.eml"] = m;
    want[b + "/" + name] = m;
  };
  const size_t toLine = std::string("To: Lund <to1.lund>\r\n").size();
  for (size_t back = 1; back <= toLine + 1; ++back) add("To", back);
  for (size_t back = 1; back <= 7; ++back) add("From", back);
  for (size_t back = 1; back <= 7; ++back) add("Date", back);
  want[b + "/"] = "";
  const std::string notes = run();
  EXPECT_EQ(0, status) << notes;
  EXPECT_TRUE(
      notes.ends_with("\nAll Emails Moved: " + std::to_string(i) + "\n"))
      << notes;
  // compared by names first, for a readable failure
  const Tree got = tree();
  std::vector<std::string> gotNames, wantNames;
  for (const auto& e : got) gotNames.push_back(e.first);
  for (const auto& e : want) wantNames.push_back(e.first);
  EXPECT_EQ(gotNames, wantNames);
  EXPECT_TRUE(got == want);
}

// Chains whose end falls at every kind of place a long walk meets: just
// before it starts to look ahead, on and beside the names it tries while
// seeking the end, far off, and with a gap on a name it tries. Each
// recipient gets a new message, and in a second folder of the same shape a
// message whose identical copy is the chain's last name: that copy counts
// only where no gap comes before it.
TEST_F(ChainTest, ChainEndFoundWhereverItFalls) {
  struct Row {
    int length, gap;  // gap 0: none
  };
  const Row rows[] = {{8, 0},   {40, 0},   {41, 0},   {103, 0},   {104, 0},
                      {105, 0}, {232, 0},  {1500, 0}, {500, 104}, {500, 41},
                      {500, 499}};
  Tree want;
  const std::string b = backupName();
  int i = 0;
  for (const Row& row : rows) {
    for (const bool identical : {false, true}) {
      const std::string to =
          (identical ? "same" : "new") + std::to_string(++i) + ".lund";
      const std::string m = "Received: x\r\nFrom: ann.kay\r\nTo: " + to +
                            "\r\n\r\nthe message to " + to + "\r\n";
      // named so that they are filed in the order of i
      const std::string name = std::string(i < 10 ? "m0" : "m") +
                               std::to_string(i) + ".eml";
      const std::string chain = to + "/NotFound-R";
      fs::create_directory(to);
      want[to + "/"] = "";
      for (int k = 1; k <= row.length; ++k) {
        if (k == row.gap) continue;
        const std::string bytes = identical && k == row.length
                                      ? m
                                      : "older copy " + std::to_string(k);
        put(numbered(chain, k), bytes);
        want[numbered(chain, k)] = bytes;
      }
      put(name, m);
      want[b + "/" + name] = m;
      want[s(i)] = m;
      if (row.gap != 0)
        want[numbered(chain, row.gap)] = m;
      else if (!identical)
        want[numbered(chain, row.length + 1)] = m;
    }
  }
  want["ann.kay/"] = "";
  want[b + "/"] = "";
  EXPECT_EQ(run(), "Make Folder: ann.kay\nMake Backup Folder: " + b +
                       "\n\nAll Emails Moved: " + std::to_string(i) + "\n");
  EXPECT_EQ(0, status);
  EXPECT_TRUE(tree() == want);
}

// Copies of one size far down a chain, read whole by the first message of
// that size: the later messages of the size, among them ones identical to
// each of those copies, are still told their copy, and one that differs
// from all of them gets the next free name.
TEST_F(ChainTest, CopiesReadOnceStillMatchLaterMessages) {
  const std::string x = undated("copy X"), y = undated("copy Y"),
                    z = undated("copy Z"), u = undated("copy U"),
                    v = undated("copy V");
  ASSERT_EQ(x.size(), u.size());
  ASSERT_EQ(x.size(), v.size());
  fs::create_directory("bo.lund");
  Tree want = {{"bo.lund/", ""}, {"ann.kay/", ""}};
  for (int k = 1; k <= 300; ++k) {
    std::string bytes = "older copy " + std::to_string(k);
    if (k == 7) bytes = x;
    if (k == 150) bytes = y;
    if (k == 299) bytes = z;
    put(r(k), bytes);
    want[r(k)] = bytes;
  }
  // in name order: u reads X, Y and Z whole; then their very bytes, then v
  const std::string in[] = {u, z, y, x, v};
  const std::string b = backupName();
  for (int i = 0; i < 5; ++i) {
    const std::string name = "m" + std::to_string(i) + ".eml";
    put(name, in[i]);
    want[b + "/" + name] = in[i];
    want[s(i + 1)] = in[i];
  }
  want[b + "/"] = "";
  want[r(301)] = u;
  want[r(302)] = v;
  EXPECT_EQ(run(), "Make Folder: ann.kay\nMake Backup Folder: " + b +
                       "\n\nAll Emails Moved: 5\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), want);
}

// Identical and different messages of one stamp, in batches of every size
// through the fault face, so that a message meets copies that wait unnamed
// in its own batch and copies named by an earlier one: each takes the
// first free name, and one whose bytes stand under a name up to it (on the
// drive, or waiting in the batch) makes none. The tree is the same for
// every size of batch; so is the next run's.
TEST_F(ChainTest, CopiesOfTheBatchInTheMemo) {
  const std::string a = undated("body A"), bb = undated("body B"),
                    c = undated("body C"), d = undated("body D"),
                    e = undated("body E"), x = undated("body X");
  // lead followed by the digit i: m0.eml, m1.eml, ...
  auto one = [](char lead, int i) {
    std::string name = "m0.eml";
    name[0] = lead;
    name[1] = static_cast<char>('0' + i);
    return name;
  };
  const std::string b = backupName();
  // in name order; bo.lund's first name holds x's bytes before the run
  const std::string first[] = {a, bb, bb, a, c, bb, c, d, x};
  const std::string second[] = {d, e, a, e};
  Tree want = {{"bo.lund/", ""}, {"ann.kay/", ""}, {b + "/", ""}, {r(1), x},
               {r(2), a},        {r(3), bb},       {r(4), c},     {r(5), d},
               {s(1), a},        {s(2), bb},       {s(3), c},     {s(4), d},
               {s(5), x}};
  for (int i = 0; i < 9; ++i) want[b + "/" + one('m', i)] = first[i];
  Tree next = want;
  next[r(6)] = e;
  next[s(6)] = e;
  for (int i = 0; i < 4; ++i) next[b + "/" + one('n', i)] = second[i];

  for (std::size_t n : {1, 2, 3, 4, 9}) {
    SCOPED_TRACE("batches of " + std::to_string(n));
    fs::current_path(root);
    fs::remove_all(work);
    fs::create_directories(work / "bo.lund");
    fs::current_path(work);
    put(r(1), x);
    for (int i = 0; i < 9; ++i) put(one('m', i), first[i]);
    FaultDisk face(realDisk(), Call::kCount, 0, 0);
    face.batches(n);
    EXPECT_EQ(sweepWith(face, root / "notes", &status),
              "Make Folder: ann.kay\nMake Backup Folder: " + b +
                  "\n\nAll Emails Moved: 9\n");
    EXPECT_EQ(0, status);
    EXPECT_EQ(tree(), want);

    for (int i = 0; i < 4; ++i) put(one('n', i), second[i]);
    FaultDisk again(realDisk(), Call::kCount, 0, 0);
    again.batches(n);
    EXPECT_EQ(sweepWith(again, root / "notes", &status),
              "\nAll Emails Moved: 4\n");
    EXPECT_EQ(0, status);
    EXPECT_EQ(tree(), next);
    if (HasFailure()) return;
  }
}
