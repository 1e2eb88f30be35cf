// The plan for each kind of file system against the table "Where it is
// used" of docs/durability.md: a flush the table promises and the plan
// leaves out, or one the plan takes that the table does not tell, fails.
#include "common/plan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
  std::string fs, copies, moves, flushes;
};

// The cells of one table line "| a | b | ... |", trimmed.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line.substr(1));
  std::string cell;
  while (std::getline(in, cell, '|')) {
    const size_t b = cell.find_first_not_of(' ');
    const size_t e = cell.find_last_not_of(' ');
    out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
  }
  return out;
}

// The rows of the table under "## Where it is used", header and rule left
// out; empty when the file or the table is missing.
std::vector<Row> usedTable() {
  std::ifstream in(POSTROOM_DURABILITY_MD);
  std::vector<Row> rows;
  std::string line;
  bool under = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) under = line == "## Where it is used";
    if (!under || !line.starts_with("| ")) continue;
    const std::vector<std::string> c = cells(line);
    if (c.size() < 4 || c[0] == "file system" || c[0].starts_with("---"))
      continue;
    rows.push_back({c[0], c[1], c[2], c[3]});
  }
  return rows;
}

// The first file system a row names: "ext4" of "ext4, XFS, btrfs".
std::string lead(const std::string& fs) {
  return fs.substr(0, fs.find_first_of(" ,"));
}

bool has(const std::string& text, const char* words) {
  return text.find(words) != std::string::npos;
}

// A row's flushes as the table reads them: a cell that starts "as NTFS"
// (or "as FAT32: ...") has that row's flushes, and "at the end as NTFS"
// that row's flush at the end.
std::string flushesOf(const Row& r, const std::vector<Row>& rows) {
  for (const Row& other : rows) {
    if (&other == &r) continue;
    const std::string as = "as " + lead(other.fs);
    if (r.flushes.starts_with(as)) return flushesOf(other, rows);
    const size_t end = r.flushes.find("at the end " + as);
    if (end != std::string::npos) {
      const std::string theirs = flushesOf(other, rows);
      const size_t at = theirs.find("at the end");
      if (at != std::string::npos)
        return r.flushes.substr(0, end) + theirs.substr(at);
    }
  }
  return r.flushes;
}

// The kind a row is about, by the first file system it names.
const std::map<std::string, FsKind> kRowKind = {
    {"ext4", FsKind::journal},      {"tmpfs", FsKind::memory},
    {"overlayfs", FsKind::overlay}, {"NTFS", FsKind::device},
    {"exFAT", FsKind::device},      {"FAT32", FsKind::other},
    {"vfat", FsKind::vfat},         {"exfat", FsKind::exfat},
    {"ntfs3", FsKind::ntfs3},       {"NFS", FsKind::nfs},
    {"SMB", FsKind::smb},           {"sshfs", FsKind::other},
};

TEST(Plan, KeepsTheDurabilityTable) {
  const std::vector<Row> rows = usedTable();
  ASSERT_EQ(rows.size(), kRowKind.size()) << POSTROOM_DURABILITY_MD;
  std::map<FsKind, int> seen;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fs);
    auto k = kRowKind.find(lead(r.fs));
    ASSERT_NE(k, kRowKind.end());
    ++seen[k->second];
    const Plan p = planFor(k->second);
    const std::string f = flushesOf(r, rows);
    SCOPED_TRACE(f);

    // naming a hidden copy ("as vfat": the row above's)
    EXPECT_EQ(p.namesByRename,
              r.copies == "`renameat2` NOREPLACE of a hidden file" ||
                  r.copies == "as vfat");
    // before naming
    EXPECT_EQ(p.data == DataFlush::none, f.starts_with("none"));
    EXPECT_EQ(p.data == DataFlush::all, has(f, "syncfs` before naming") ||
                                            has(f, "`syncfs` a batch before"));
    EXPECT_EQ(p.data == DataFlush::oneFile, has(f, "of one copy a batch"));
    EXPECT_EQ(p.data == DataFlush::eachCopy, has(f, "of each copy"));
    EXPECT_EQ(p.data == DataFlush::allThenFile,
              has(f, "then `fsync` of the last copy"));
    // before moving
    EXPECT_EQ(p.flushNames, has(f, "of the named folders"));
    if (p.flushNames) {
      EXPECT_EQ(p.fileAfterFolders, has(f, "named folders and one copy"));
    }
    EXPECT_EQ(p.namesByAll, has(f, "`syncfs` in place of an `fsync` of"));
    EXPECT_EQ(p.twoStepMoves, has(f, "before moving"));
    if (has(r.moves, "`link` + `unlink`")) {
      EXPECT_TRUE(p.twoStepMoves);
    }
    // at the end
    EXPECT_EQ(p.atEnd == EndFlush::none, f.starts_with("none"));
    EXPECT_EQ(p.atEnd == EndFlush::all,
              has(f, "one at the end") || has(f, "`syncfs` at the end"));
    EXPECT_EQ(p.atEnd == EndFlush::theNames,
              has(f,
                  "at the end the backup folder, working folder and "
                  "last message"));
    EXPECT_EQ(p.atEnd == EndFlush::allThenFile,
              has(f, "at the end `syncfs` and the last message"));
  }
  for (FsKind k : {FsKind::journal, FsKind::overlay, FsKind::memory,
                   FsKind::device, FsKind::vfat, FsKind::exfat, FsKind::ntfs3,
                   FsKind::nfs, FsKind::smb, FsKind::other})
    EXPECT_GT(seen[k], 0) << "a kind the table leaves out: "
                          << static_cast<int>(k);
}

}  // namespace
