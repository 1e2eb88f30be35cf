/*
 * Checks that the made names equal fixed strings, including for zero and all-ones values. Checks
 * that isHiddenCopyName accepts the made forms and rejects near misses: a digit too few or too
 * many, a non-hex digit, a wrong suffix or lead, the lock and folder names, and the empty string.
 * Then checks parentOf on paths with no slash, one, several, and a trailing one.
 */
#include "common/names.h"

#include <gtest/gtest.h>

#include <string>

TEST(HiddenCopyName, IsMadeAndKnownAgainAlone) {
  EXPECT_EQ(".postroom-0123456789abcdef.tmp",
            hiddenCopyName(0x0123456789abcdefull));
  EXPECT_EQ(".postroom-0000000000000000.tmp", hiddenCopyName(0));
  EXPECT_EQ(".postroom-ffffffffffffffff.tmp", hiddenCopyName(~0ull));
  EXPECT_EQ("0123ABCD.TMP", shortHiddenCopyName(0x0123abcdu));
  EXPECT_EQ("00000000.TMP", shortHiddenCopyName(0));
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
      {"0123ABCD.TMP", true},
      {"0123abcd.tmp", true},  // a FAT driver that shows short names lower
      {"0123ABCD.tmp", true},
      {"0123ABC.TMP", false},    // 7 digits
      {"0123ABCDE.TMP", false},  // 9
      {"0123ABCG.TMP", false},
      {"0123ABCD.EML", false},
      {"0123ABCD.eml", false},
      {"0123ABCD.TMPX", false},
      {".postroom-lock", false},
      {".postroom-tmp", false},
      {"", false},
  };
  // SCOPED_TRACE adds the case's name to any failure message, so the failing row is known among
  // the many checked in one test.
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
  // A path that ends in '/' yields everything before that slash, since the trailing slash is the
  // last one.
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
