#include "filing/filing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace std::string_literals;

TEST(Usable, OnePathComponent) {
  struct Case {
    std::string s;
    bool want;
  };
  const Case cases[] = {
      {"bo.lund", true},
      {"NotFound", true},
      {"2015-01-08-181028-R.eml", true},
      {"...", true},
      {".a", true},
      {"a.", true},
      {" ", true},
      {"Lund, Bo", true},
      {"~MovedEmails 2015-01-09", true},
      {"\xC3\xA9\n", true},  // shown escaped in notes, kept raw on disk
      {"", false},
      {".", false},
      {"..", false},
      {"/", false},
      {"a/b", false},
      {"bo.lund/", false},
      {"a\\b", false},
      {"a\0b"s, false},
      {"\0"s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.s));
    EXPECT_EQ(c.want, usable(c.s));
  }
}

// A copy's name as it is built, and its folder and date as they are read
// back from it when a taken name sends the copy on to the next number.
TEST(CopyName, BuildsAndSplits) {
  struct Case {
    const char* fol;
    const char* date;
    long k;
    const char* want;
  };
  const Case cases[] = {
      {"bo.lund", "2015-01-08-181028-R", 1, "bo.lund/2015-01-08-181028-R.eml"},
      {"bo.lund", "2015-01-08-181028-R", 2,
       "bo.lund/2015-01-08-181028-R-2.eml"},
      {"ann.kay", "0001-01-01-000000-S", 10,
       "ann.kay/0001-01-01-000000-S-10.eml"},
      {"NotFound", "NotFound-R", 3, "NotFound/NotFound-R-3.eml"},
      {"a-2", "b-3", 4, "a-2/b-3-4.eml"},  // dashes of its own stay its own
      {"", "x-S", 1, "/x-S.eml"},          // as an unusable name is told
  };
  std::string room = "longer than any of these names, kept as room";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, copyName(c.fol, c.date, c.k, &room));
    Copy copy;
    copy.fPath = room;
    copy.folLen = static_cast<unsigned short>(std::strlen(c.fol));
    copy.dateLen = static_cast<unsigned short>(std::strlen(c.date));
    const CopyParts parts = partsOf(copy);
    EXPECT_EQ(c.fol, parts.folder);
    EXPECT_EQ(c.date, parts.date);
  }
}

TEST(CopyName, BackupCopyHasAFolderAndNoDate) {
  Copy copy;
  copy.backup = true;
  copy.fPath = "~MovedEmails 2015-01-09/a-2.eml";
  copy.folLen = 23;
  const CopyParts parts = partsOf(copy);
  EXPECT_EQ("~MovedEmails 2015-01-09", parts.folder);
  EXPECT_EQ("", parts.date);
}

TEST(PathTable, FindsWhatStaysAfterErasesAndGrowth) {
  // Enough paths to grow the table twice and leave runs of taken slots,
  // so that an erase must move later entries of a run up.
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i)
    paths.push_back("fol" + std::to_string(i % 7) + "/2021-03-03-0704" +
                    std::to_string(i) + "-R.eml");
  PathTable t;
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(nullptr, t.find(paths[0]));
  for (size_t i = 0; i < paths.size(); ++i) t.put(paths[i], i);
  for (size_t i = 0; i < paths.size(); i += 3) t.erase(paths[i]);
  t.erase("fol0/absent.eml");
  for (size_t i = 0; i < paths.size(); ++i) {
    const size_t* at = t.find(paths[i]);
    if (i % 3 == 0) {
      EXPECT_EQ(nullptr, at) << paths[i];
    } else {
      ASSERT_NE(nullptr, at) << paths[i];
      EXPECT_EQ(i, *at) << paths[i];
    }
  }
  // a path put again after its erase takes its new index
  t.put(paths[0], 1000);
  ASSERT_NE(nullptr, t.find(paths[0]));
  EXPECT_EQ(1000u, *t.find(paths[0]));
  t.clear();
  EXPECT_TRUE(t.empty());
  for (const std::string& p : paths) EXPECT_EQ(nullptr, t.find(p)) << p;
}
