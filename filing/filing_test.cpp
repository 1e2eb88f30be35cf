#include "filing/filing.h"

#include <gtest/gtest.h>

#include <string>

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
