// postroom.exe end to end on Windows: what a run leaves and tells, in the
// same bytes as on Linux, and the names Windows cannot hold.
#include <gtest/gtest.h>

#include "tests/harness.h"

namespace {

const std::string kMessage =
    "Received: x\r\nFrom: Ann Kay <ann.kay>\r\nTo: bo.lund, cy.moss\r\n"
    "Date: Thu, 8 Jan 2015 18:10:28 +0100 (CET)\r\n\r\nhi\r\n";

// A message from ann.kay to the given recipient.
std::string to(const std::string& who) {
  return "Received: x\r\nFrom: ann.kay\r\nTo: " + who +
         "\r\nDate: Thu, 8 Jan 2015 18:10:28 +0100\r\n\r\nhi\r\n";
}

}  // namespace

TEST_F(RunTest, FilesAMessageAndLeavesNothingOfItsOwn) {
  put("a.eml", kMessage);
  const std::string b = backupName();
  EXPECT_EQ(run(),
            "Make Folder: bo.lund\nMake Folder: ann.kay\n"
            "Make Backup Folder: " +
                b + "\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(0, status);
  // No lock file and no folder of copies in the making are left.
  EXPECT_EQ(tree(), (Tree{{"bo.lund/", ""},
                          {"bo.lund/2015-01-08-181028-R.eml", kMessage},
                          {"ann.kay/", ""},
                          {"ann.kay/2015-01-08-181028-S.eml", kMessage},
                          {b + "/", ""},
                          {b + "/a.eml", kMessage}}));
}

TEST_F(RunTest, AFailureReadsAsOnLinuxAndTheNextRunCompletes) {
  put("a.eml", kMessage);
  put("bo.lund", "a file where a folder must go");
  const std::string b = backupName();
  EXPECT_EQ(run(),
            "Cannot Check: bo.lund/2015-01-08-181028-R.eml: Not a directory\n"
            "Make Folder: ann.kay\n\nAll Emails Moved: 0\n");
  EXPECT_EQ(1, status);
  EXPECT_EQ(kMessage, slurp(work / "a.eml"));
  std::filesystem::rename(work / "bo.lund", work / "bo.lund.txt");
  EXPECT_EQ(run(), "Make Folder: bo.lund\nMake Backup Folder: " + b +
                       "\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(kMessage, slurp(work / b / "a.eml"));
}

TEST_F(RunTest, NamesWindowsCannotHoldAreToldAndTheMessageStays) {
  // Device names, a stream's colon, a trailing dot: never made.
  for (const std::string who : {"CON", "nul.txt", "Com1", "a:b", "bo.lund."}) {
    SCOPED_TRACE(who);
    put("m.eml", to(who));
    const std::string notes = run();
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, notes.find(": Invalid argument\n")) << notes;
    EXPECT_EQ(to(who), slurp(work / "m.eml"));
    for (const auto& [name, bytes] : tree())
      EXPECT_TRUE(name == "m.eml" || name.starts_with("ann.kay/") ||
                  name.starts_with("~MovedEmails"))
          << name;
    // Windows removes no folder that a process is in
    std::filesystem::current_path(root);
    std::filesystem::remove_all(work);
    std::filesystem::create_directory(work);
    std::filesystem::current_path(work);
  }
}
