#include "tests/harness.h"

TEST_F(RunTest, FilesOneMessage) {
  const std::string m =
      "Received: x\r\nFrom: Ann Kay <ann.kay>\r\nTo: bo.lund, cy.moss\r\n"
      "Date: Thu, 8 Jan 2015 18:10:28 +0100 (CET)\r\n\r\nhi\r\n";
  put("a.eml", m);
  const std::string b = backupName();
  EXPECT_EQ(run(), "Make Folder: bo.lund\nMake Folder: ann.kay\n"
                   "Make Backup Folder: " + b + "\n\nAll Emails Moved: 1\n");
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree(), (Tree{{"bo.lund/", ""},
                          {"bo.lund/2015-01-08-181028-R.eml", m},
                          {"ann.kay/", ""},
                          {"ann.kay/2015-01-08-181028-S.eml", m},
                          {b + "/", ""},
                          {b + "/a.eml", m}}));
}
