// The parts of common that make no system call, on every platform.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/errors.h"

using namespace std::string_literals;

TEST(Trim, DropsWhiteSpaceAtBothEnds) {
  struct Case {
    std::string s, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" \t\r\n\v\fbo lund \t\r\n\v\f", "bo lund"},
      {"\xC2\xA0x\xC2\xA0", "x"},          // U+00A0
      {"\xC2\x85x\xC2\x85", "x"},          // U+0085
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},  // U+3000
      {"\xE2\x80\xA8x\xE2\x80\xA8", "x"},  // U+2028
      {"\xE1\x9A\x80 \xE2\x80\x8A"
       "x\xE2\x80\xAF\xE2\x81\x9F",
       "x"},
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},  // not spaces
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},  // U+180E is no longer one
      // bytes that are not valid UTF-8 are never white space
      {"\xA0x\xA0", "\xA0x\xA0"},
      {"\xC2x\xC2", "\xC2x\xC2"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong " "
      {"x\xE2\x80", "x\xE2\x80"},                  // a cut U+2028
      {"\xE2\x80x", "\xE2\x80x"},
      // a space after an invalid lead byte is still a whole space
      {"x\xE2\xC2\xA0", "x\xE2"},
      {"x\xC2 ", "x\xC2"},
      {"\xC2\xA0\xA0x", "\xA0x"},
      {"a\0b "s, "a\0b"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.s));
    EXPECT_EQ(c.want, trim(c.s));
  }
  // Every White_Space code point past ASCII, alone at either end.
  const char32_t wide[] = {0x85,   0xA0,   0x1680, 0x2000, 0x2001,
                           0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                           0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                           0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t u : wide) {
    std::string w;  // u in UTF-8: two bytes below U+0800, else three
    if (u < 0x800) {
      w += char(0xC0 | u >> 6);
    } else {
      w += char(0xE0 | u >> 12);
      w += char(0x80 | (u >> 6 & 0x3F));
    }
    w += char(0x80 | (u & 0x3F));
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << unsigned(u));
    EXPECT_EQ("x", trim(w + "x"));
    EXPECT_EQ("x", trim("x" + w));
  }
}

TEST(Shown, EscapesWhatActsOnATerminal) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"", ""},
      {"bo.lund", "bo.lund"},
      {"a\nb.eml", "a\\x0ab.eml"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\t\r\x7f", "\\x09\\x0d\\x7f"},
      {"\0"s, "\\x00"},
      {"caf\xC3\xA9 \xA0\xFF~", "caf\xC3\xA9 \xA0\xFF~"},
      // raw C1 bytes, and C1 controls and bidirectional controls in UTF-8
      {"a\x9b"
       "31m\x80",
       "a\\x9b31m\\x80"},
      {"\xC2\x9B"
       "2J\xC2\x85",
       "\\xc2\\x9b2J\\xc2\\x85"},
      {"\xE2\x80\xAEgpj.exe", "\\xe2\\x80\\xaegpj.exe"},
      {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
       "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9"
       "c"},
      // kept: its neighbours U+2029, U+202F, U+00A0, and a cut sequence
      {"\xE2\x80\xA9\xE2\x80\xAF\xC2\xA0\xE2\x80",
       "\xE2\x80\xA9\xE2\x80\xAF\xC2\xA0\xE2\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(c.want, shown(c.name));
  }
  EXPECT_EQ("Cannot Read: a\\x0a.eml: No such file or directory\n",
            failText("Cannot Read: ", "a\n.eml", ENOENT));
}

TEST(Names, KeepEveryNameWholeAndSortByUnsignedBytes) {
  // longer than 255 bytes, as NTFS and exFAT allow
  const std::string longest(1020, 'z');
  Names n;
  for (std::string_view s : {"b", "\xc3\xa9", "", "a", longest.c_str(), "ab"})
    n.add(s);
  n.sort();
  std::vector<std::string> got;
  for (size_t i = 0; i < n.size(); ++i) got.emplace_back(n[i]);
  EXPECT_EQ(
      got, (std::vector<std::string>{"", "a", "ab", "b", longest, "\xc3\xa9"}));
}

TEST(Names, SortLongNamesByTheirFirstBytesThenTheRest) {
  // Names of 8 bytes or more are told apart by their first 8 bytes at
  // once: a byte past 0x7f there, a tie broken further on, a name that
  // starts another, and a name shorter than 8 bytes beside them.
  Names n;
  for (std::string_view s :
       {"2021-03-03-b.eml", "2021-03\xc3.eml", "2021-03-03", "2021-03-03-a.eml",
        "2021-03", "2021-03-03-a.eml2", "2021-03z.eml", "2021-03-03-"})
    n.add(s);
  n.sort();
  std::vector<std::string> got;
  for (size_t i = 0; i < n.size(); ++i) got.emplace_back(n[i]);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2021-03", "2021-03-03", "2021-03-03-", "2021-03-03-a.eml",
                     "2021-03-03-a.eml2", "2021-03-03-b.eml", "2021-03z.eml",
                     "2021-03\xc3.eml"}));
}

TEST(NameHash, EveryByteOfANameCounts) {
  // Each byte of a name of any length up to a few words, changed alone,
  // gives another hash: none is left out of the words or the last bytes.
  const NameHash h;
  for (size_t len = 1; len <= 40; ++len) {
    std::string name(len, 'a');
    const size_t base = h(name);
    for (size_t i = 0; i < len; ++i) {
      std::string other = name;
      other[i] = 'b';
      EXPECT_NE(base, h(other)) << len << " bytes, byte " << i;
    }
    EXPECT_NE(base, h(name + '\0')) << len << " bytes and a NUL";
  }
  EXPECT_EQ(h(std::string("dee.fox/2021-03-03-070405-R.eml")),
            h(std::string_view("dee.fox/2021-03-03-070405-R.eml")));
}

TEST(Names, HoldNamesPastTheFirst64KiB) {
  // A span's offset is shifted past 16 bits of length: a 32-bit span (a
  // long on Windows) would lose the offsets of names after 64 KiB.
  Names n;
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    want.push_back(std::to_string(i) + std::string(40, 'x'));
    n.add(want.back());
  }
  ASSERT_GT(n.bytes.size(), size_t{1} << 16);
  ASSERT_EQ(want.size(), n.size());
  for (size_t i = 0; i < n.size(); ++i) ASSERT_EQ(want[i], n[i]) << i;
}

TEST(ErrorWords, AreLinuxWordsOnEveryPlatform) {
  // The words notes are compared against, on Linux and on Windows alike.
  struct Case {
    int err;
    const char* words;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory"},
      {EEXIST, "File exists"},
      {EACCES, "Permission denied"},
      {ENOTDIR, "Not a directory"},
      {EISDIR, "Is a directory"},
      {EINVAL, "Invalid argument"},
      {ENOMEM, "Cannot allocate memory"},
      {ENOSPC, "No space left on device"},
      {EWOULDBLOCK, "Resource temporarily unavailable"},
      {ENODATA, "No data available"},
      {ELOOP, "Too many levels of symbolic links"},
      {ENOTEMPTY, "Directory not empty"},
      {ENAMETOOLONG, "File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(c.words, errorWords(c.err));
    EXPECT_EQ("Cannot Copy: a.eml: "s + c.words + "\n",
              failText("Cannot Copy: ", "a.eml", c.err));
  }
  EXPECT_EQ("Unknown error 100000", errorWords(100000));
}

#ifdef __linux__
TEST(ErrorWords, TableHoldsWhatLinuxSays) {
  // Every errno the table holds has the words of this very system.
  for (int e = 1; e < 200; ++e) {
    std::string_view w = linuxWords(e);
    if (!w.empty()) {
      EXPECT_EQ(std::strerror(e), w) << e;
    }
  }
}
#endif

// A name the file system refuses is told in words, whatever the driver's
// errno; any other failure keeps the system's words.
TEST(NameFailText, RefusedNamesAreToldInWords) {
  const std::string refused =
      "not a name this file system allows (: ? * \" < > | or a trailing dot "
      "or space)\n";
  struct Case {
    std::string target;
    int err;
    bool refused;
  };
  const Case cases[] = {
      {"undisclosed-recipients:;", ENOENT, true},     // exFAT
      {"undisclosed-recipients:;", EPERM, true},      // FAT
      {"undisclosed-recipients:;", EINVAL, true},     // Windows
      {"a?b/2015-01-08-181028-R.eml", EILSEQ, true},  // in the folder
      {"ann.kay/29 Aug 2002 11:19:27 -0400-R.eml", ENOENT, true},
      {"bo.lund.", ENOENT, true},
      {"bo.lund /x.eml", EINVAL, true},
      {"a*b", EACCES, false},  // refused for another reason
      {"a<b>c|d\"e", ENOSPC, false},
      {"ann.kay", ENOENT, false},  // a fine name: the folder is gone
      {"./ann.kay/x.eml", ENOENT, false},
      {"../x", EINVAL, false},
      {"", ENOENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + errorWords(c.err));
    EXPECT_EQ(c.refused, refusedName(c.target, c.err));
    EXPECT_EQ("Cannot Make Folder: " + c.target + ": " +
                  (c.refused ? refused : errorWords(c.err) + "\n"),
              nameFailText("Cannot Make Folder: ", c.target, c.target, c.err));
  }
}
