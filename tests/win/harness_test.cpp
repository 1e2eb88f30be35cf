// The end-to-end harness on Windows, with a stand-in for the program: it
// is started without a shell, in the working folder, with its arguments
// split as sh splits them and handed over whole in UTF-8.
#include "tests/support/harness.h"

#include <gtest/gtest.h>

using HarnessTest = RunTest;

TEST_F(HarnessTest, ArgumentsArriveWholeAndInUtf8) {
  EXPECT_EQ(
      "[plain]\n[two words]\n[q\"uote]\n[caf\xC3\xA9]\n[]\n[a\\b]\n"
      "[-- x]\n[end\\]\n",
      run("plain 'two words' \"q\\\"uote\" caf\xC3\xA9 '' 'a\\b' "
          "\"-- x\" 'end\\'"));
  EXPECT_EQ(0, status);
  EXPECT_EQ("out\n", out());
  EXPECT_EQ("", run());
}

TEST_F(HarnessTest, StatusSettingsAndTheWorkingFolder) {
  put("caf\xC3\xA9.eml", "m");
  std::filesystem::create_directories(work / "d" / "e");
  begin("x", "POSTROOM_ECHO_STATUS=3");
  EXPECT_EQ("[x]\n", finish());
  EXPECT_EQ(3, status);
  EXPECT_EQ((Tree{{"caf\xC3\xA9.eml", "m"},
                  {"d/", ""},
                  {"d/e/", ""},
                  {"made-by-run", "x"}}),
            tree());
}
