/*
 * Tests winname's checks with tables of names and paths, each expected to pass or to give EINVAL.
 * It also round-trips texts through toUtf16 and toUtf8, including a lone surrogate coming back
 * from Windows.
 */
#include "common/win/winname.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using namespace std::string_literals;

TEST(WinName, RefusesWhatWindowsCannotHold) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Each case is one component for winNameError, and ok says whether 0 or EINVAL is expected. The
  // case with an embedded NUL uses the s suffix, because a plain literal would end at that byte.
  const Case cases[] = {
      {"bo.lund@example.org", true},
      {"2015-01-08-181028-R.eml", true},
      {"~MovedEmails 2026-12-16", true},
      {".postroom-tmp", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA7", true},  // é € and U+1F4E7
      {".", true},
      {"..", true},
      {"a\x7f", true},  // DEL is allowed
      {"", false},
      // characters Windows refuses
      {"a:b", false},
      {"a?", false},
      {"*", false},
      {"say \"hi\"", false},
      {"<a>", false},
      {"a|b", false},
      {"a\\b", false},
      {"a\nb", false},
      {"a\x1f", false},
      {"a\0b"s, false},
      // trailing dots and spaces
      {"bo.", false},
      {"bo ", false},
      {"bo. .", false},
      // device names, with an extension, any case, trailing dots or spaces
      {"CON", false},
      {"con", false},
      {"Prn", false},
      {"aux.eml", false},
      {"nul.txt", false},
      {"NUL.tar.gz", false},
      {"nul .txt", false},
      {"nul.", false},
      {"nul ", false},
      {"COM1", false},
      {"com9.log", false},
      {"lpt1", false},
      {"LPT9", false},
      {"com\xC2\xB9", false},  // COM¹
      {"conin$", false},
      {"CONOUT$.x", false},
      // names that only look like one
      {"console", true},
      {"com10", true},
      {"lpt", true},
      {"nul@example.org", true},
      {"x.nul", true},
      {"aux-", true},
      // not valid UTF-8
      {"\xC3", false},
      {"\xC3(", false},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong '/'
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    // Puts the printed name into any failure message, so the failing case can be told apart.
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(c.ok ? 0 : EINVAL, winNameError(c.name));
  }
}

TEST(WinName, PathsAreCheckedComponentByComponent) {
  EXPECT_EQ(0, winPathError("bo.lund@example.org/2015-01-08-181028-R.eml"));
  EXPECT_EQ(0, winPathError(".postroom-tmp/.postroom-0123456789abcdef.tmp"));
  EXPECT_EQ(0, winPathError("./a"));
  EXPECT_EQ(EINVAL, winPathError("con/a.eml"));
  EXPECT_EQ(EINVAL, winPathError("a/nul.eml"));
  EXPECT_EQ(EINVAL, winPathError("a:stream/b"));
  // An empty component between two slashes fails just like an empty name.
  EXPECT_EQ(EINVAL, winPathError("a//b"));
  EXPECT_EQ(EINVAL, winPathError("a/"));
  EXPECT_EQ(EINVAL, winPathError(""));
}

TEST(WinName, ConvertsBetweenUtf8AndUtf16) {
  // Sequences of one to four bytes must come back unchanged after both conversions. The empty text
  // becomes an empty UTF-16 string and back.
  const std::string texts[] = {"",
                               "a.eml",
                               "caf\xC3\xA9",
                               "\xE2\x82\xAC\xEF\xBF\xBF",
                               "\xF0\x9F\x93\xA7 mail",
                               "\xF4\x8F\xBF\xBF"};
  for (const std::string& s : texts) {
    SCOPED_TRACE(testing::PrintToString(s));
    std::u16string w;
    ASSERT_TRUE(toUtf16(s, &w));
    EXPECT_EQ(s, toUtf8(w));
  }
  std::u16string w;
  ASSERT_TRUE(toUtf16("\xF0\x9F\x93\xA7", &w));
  // U+1F4E7 minus 0x10000 is 0xF4E7. Its top ten bits, 0x3D, give 0xD83D, and its low ten bits,
  // 0xE7, give 0xDCE7.
  EXPECT_EQ((std::u16string{0xD83D, 0xDCE7}), w);
  ASSERT_TRUE(toUtf16("\xC3\xA9", &w));
  EXPECT_EQ(u"\u00e9", w);
  // The cases are a cut-short sequence, a surrogate, an overlong form, and a byte that no UTF-8
  // sequence may hold.
  for (std::string bad : {"\xC3", "\xED\xA0\x80", "\xC0\x80", "a\xFF"}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(toUtf16(bad, &w));
  }
  // A lone surrogate from Windows shows as bytes that name nothing.
  const std::string lone = toUtf8(std::u16string{u'a', 0xD800});
  EXPECT_EQ("a\xED\xA0\x80", lone);
  // nextPoint refuses the code points 0xD800..0xDFFF, so the name that toUtf8 produced is refused
  // as a component.
  EXPECT_EQ(EINVAL, winNameError(lone));
}
