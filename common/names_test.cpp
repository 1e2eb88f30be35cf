#include "common/names.h"

#include <gtest/gtest.h>

#include <string>

TEST(HiddenCopyName, IsMadeAndKnownAgainAlone) {
  EXPECT_EQ(".postroom-0123456789abcdef.tmp",
            hiddenCopyName(0x0123456789abcdefull));
  EXPECT_EQ(".postroom-0000000000000000.tmp", hiddenCopyName(0));
  EXPECT_EQ(".postroom-ffffffffffffffff.tmp", hiddenCopyName(~0ull));
  struct Case {
    const char* name;
    bool hidden;
  };
  const Case cases[] = {
      {".postroom-0123456789abcdef.tmp", true},
      {".postroom-ffffffffffffffff.tmp", true},
      {".postroom-0123456789abcde.tmp", false},    // 15 digits
      {".postroom-0123456789abcdef0.tmp", false},  // 17
      {".postroom-0123456789abcdeg.tmp", false},
      {".postroom-0123456789ABCDEF.tmp", false},  // never made so
      {".postroom-0123456789abcdef.eml", false},
      {"postroom-0123456789abcdef.tmp.", false},
      {".postroom-lock", false},
      {".postroom-tmp", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hidden, isHiddenCopyName(c.name));
  }
}

TEST(ParentOf, IsWhatStandsBeforeTheLastSlash) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"m.eml", "."},
      {"bo/m.eml", "bo"},
      {".postroom-tmp/.postroom-0123456789abcdef.tmp", ".postroom-tmp"},
      {"a/b/c", "a/b"},
      {"~MovedEmails 2026-12-16/", "~MovedEmails 2026-12-16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, parentOf(c.path));
  }
}
