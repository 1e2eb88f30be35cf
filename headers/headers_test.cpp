/*
 * Unit tests for the header reader: gPart's line matching and value shaping, cDate's strict layout
 * and day carrying, fSum's cuts of To and Date, and fRead on real entries in a scratch folder.
 * Table-driven cases each run under SCOPED_TRACE, so a failing row names its input. The fRead
 * tests check the summary a file yields and the errno each kind of entry that is no message gives,
 * with the handle expected at -1.
 */
#include "headers/headers.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/errors.h"
#include "tests/support/scratch_test.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(GPart, FindsTheValue) {
  struct Case {
    std::string text;
    const char* name;
    const char* want;
  };
  // Texts are std::string so rows can hold any bytes; the rows cover the first match winning, a
  // match only at a line start with exact case and ": ", a CR dropped only at a line's end, a
  // folded line's continuation ignored, and "<" narrowing the value before it is trimmed.
  const Case cases[] = {
      {"Received: x\r\nFrom: Ann Kay <ann.kay>\r\n", "From", "ann.kay"},
      {"Received: x\r\nTo: bo.lund\r\n", "To", "bo.lund"},
      {"Received: x\nTo: bo.lund\n", "To", "bo.lund"},  // only a CR is dropped
      {"Received: x\r\nTo: bo.lund\r\r\n", "To", "bo.lund"},
      {"To: bo.lund\r\nX: y\r\n", "To", "bo.lund"},  // the first line counts
      {"To: bo.lund\r\nTo: cy.moss\r\n", "To", "bo.lund"},
      {"Received: x\r\nTo: bo.lund\r\nTo: cy.moss\r\n", "To", "bo.lund"},
      {"Received: x\r\n\r\nhi\r\nTo: bo.lund\r\n", "To", "bo.lund"},  // body
      {"Received: x\r\nTo: bo.lund", "To", "bo.lund"},  // last line, no LF
      {"Received: x\r\nTo: bo.lund\r", "To", "bo.lund"},
      {"Received: x\r\nTo: ", "To", ""},
      {"Received: x\nTo: \nX: y\n", "To", ""},
      {"To: ", "To", ""},
      {"Received: x\r\nReply-To: x\r\n", "To", "NotFound"},
      {"Reply-To: x\r\n", "To", "NotFound"},
      {"Received: x\r\nX-From: y\r\n", "From", "NotFound"},
      {"Received: x\r\nto: x\r\n", "To", "NotFound"},
      {"Received: x\r\nTo:x\r\n", "To", "NotFound"},
      {"Received: x\r\nTO: x\r\n", "To", "NotFound"},
      {"Received: x\r\n To: x\r\n", "To", "NotFound"},
      {"Received: x\r\nTo:  x\r\n", "To", "x"},
      {"Received: x\r\nTo: \xC2\xA0x \xE3\x80\x80\r\n", "To", "x"},
      {"Received: x\r\nTo: a\rb\r\n", "To", "a\rb"},  // an inner CR stays
      // a folded header: only its first line is the value
      {"Received: x\r\nTo: bo.lund,\r\n cy.moss\r\n", "To", "bo.lund,"},
      {"Received: x\r\nFrom: Ann Kay\r\n <ann.kay>\r\n", "From", "Ann Kay"},
      {"Received: x\r\nFrom: Ann <a1> <a2>\r\n", "From", "a1"},
      {"Received: x\r\nFrom: x > y <a3>\r\n", "From", "a3"},
      {"Received: x\r\nFrom: <>\r\n", "From", ""},
      {"Received: x\r\nFrom: Ann < ann.kay >\r\n", "From", "ann.kay"},
      {"Received: x\r\nFrom: Ann <ann.kay\r\n", "From", "ann.kay"},  // no ">"
      {"Received: x\r\nFrom: Ann <\r\n", "From", ""},
      {"Received: x\r\nFrom: a, b\r\n", "From", "a, b"},
      {"Received: x\r\n\r\nhi\r\n", "To", "NotFound"},
      {"", "To", "NotFound"},
  };
  for (const Case& c : cases) {
    // The text is printed escaped, with the header name, so a row of control bytes stays readable
    // when it fails.
    SCOPED_TRACE(testing::PrintToString(c.text) + " " + c.name);
    EXPECT_EQ(c.want, gPart(c.text, c.name));
  }
}

TEST(CDate, ReadsTheLayout) {
  struct Case {
    const char* t;
    const char* want;
  };
  // Past the valid rows, each row breaks one rule of the layout, such as a leading or trailing
  // space, a tab, a named zone, a digit too many or too few, or a field out of range, and gets the
  // zero stamp.
  const Case cases[] = {
      {"8 Jan 2015 18:10:28 +0100", "2015-01-08-181028"},
      {"08 jan 2015 9:05:07 -0500", "2015-01-08-090507"},
      {"8 JAN 2015 18:10:28 +0100", "2015-01-08-181028"},
      {"8 jAn 2015 18:10:28 +0100", "2015-01-08-181028"},
      {"8  Jan   2015  18:10:28   +0100", "2015-01-08-181028"},
      {"1 Dec 1999 00:00:00 +1400", "1999-12-01-000000"},
      {"31 Dec 2015 23:59:59 -1200", "2015-12-31-235959"},
      {"8 Jan 2015 18:10:28.5 +0100", "2015-01-08-181028"},
      {"8 Jan 2015 18:10:28.123456789 +0100", "2015-01-08-181028"},
      {"8 Jan 2015 18:10:28.1234567890 +0100", "0001-01-01-000000"},
      {"8 Jan 2015 18:10:28. +0100", "0001-01-01-000000"},
      {"8 Jan 2015 18:10:28 GMT", "0001-01-01-000000"},
      {"0 Jan 0000 00:00:00 +0000", "0001-01-01-000000"},  // no year -1
      {"8 Jan 2015 18:10:28 UTC", "0001-01-01-000000"},
      {"8 Jan 2015 18:10:28 +0100 CET", "0001-01-01-000000"},
      {"8 Jan 2015 18:10:28 +0100 ", "0001-01-01-000000"},
      {" 8 Jan 2015 18:10:28 +0100", "0001-01-01-000000"},
      {"8 Jan 2015 18:10:60 +0100", "0001-01-01-000000"},
      {"8 Jan 2015 18:60:28 +0100", "0001-01-01-000000"},
      {"8 Jan 2015 24:10:28 +0100", "0001-01-01-000000"},
      {"8 Jan 2015 18:1:28 +0100", "0001-01-01-000000"},
      {"8 Jan 2015 018:10:28 +0100", "0001-01-01-000000"},
      {"8 Jan 2015 18:10:28 +010", "0001-01-01-000000"},
      {"8 Jan 2015 18:10:28 0100", "0001-01-01-000000"},
      {"8 Jan 15 18:10:28 +0100", "0001-01-01-000000"},
      {"8 Jan 02015 18:10:28 +0100", "0001-01-01-000000"},
      {"8 January 2015 18:10:28 +0100", "0001-01-01-000000"},
      {"8 Jam 2015 18:10:28 +0100", "0001-01-01-000000"},
      {"8\tJan 2015 18:10:28 +0100", "0001-01-01-000000"},
      {"008 Jan 2015 18:10:28 +0100", "0001-01-01-000000"},
      {"32 Jan 2015 18:10:28 +0100", "0001-01-01-000000"},
      {"8 Jan", "0001-01-01-000000"},
      {"", "0001-01-01-000000"},
      // a day 0 or past the month's end carries over
      {"0 Jan 2015 00:00:00 +0000", "2014-12-31-000000"},
      {"0 Mar 2016 00:00:00 +0000", "2016-02-29-000000"},
      {"31 Feb 2015 00:00:00 +0000", "2015-03-03-000000"},
      {"31 Apr 2015 12:00:00 +0000", "2015-05-01-120000"},
      {"29 Feb 2016 00:00:00 +0000", "2016-02-29-000000"},
      {"29 Feb 2015 00:00:00 +0000", "2015-03-01-000000"},
      {"29 Feb 1900 00:00:00 +0000", "1900-03-01-000000"},
      {"29 Feb 2000 00:00:00 +0000", "2000-02-29-000000"},
  };
  // A carry is read as day 1 plus the extra days: "31 Feb 2015" is 1 Feb plus 30 days, which
  // reaches 28 Feb after 27 and Mar 1 after 28, so it lands on Mar 3. "29 Feb 1900" lands on Mar
  // 1, as 1900 is no leap year.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(c.want, cDate(c.t));
  }
}

TEST(FSum, SumsUpTheMessage) {
  struct Case {
    std::string text;
    const char *date, *from, *to;
  };
  // Most rows hold one header to isolate a cut: a comma in Date sends what follows it, cut before
  // "(", to cDate; To keeps what precedes its first comma untrimmed, so "bo.lund " keeps its
  // space; From is never cut at a comma.
  const Case cases[] = {
      {"Date: Thu, 8 Jan 2015 18:10:28 +0100 (CET)\r\n", "2015-01-08-181028",
       "NotFound", "NotFound"},
      {"Date: Thu, 8 Jan 2015 18:10:28 +0100(CET)\r\n", "2015-01-08-181028",
       "NotFound", "NotFound"},
      {"Date: Thu,8 Jan 2015 18:10:28 +0100\r\n", "2015-01-08-181028",
       "NotFound", "NotFound"},
      {"Date: 8 Jan 2015 18:10:28 +0100\r\n", "8 Jan 2015 18:10:28 +0100",
       "NotFound", "NotFound"},  // no comma: the raw value
      {"Date: 8/1/2015\r\n", "8/1/2015", "NotFound", "NotFound"},
      {"Date: Thu, 8 Jan 2015 18:10:28 GMT\r\n", "0001-01-01-000000",
       "NotFound", "NotFound"},
      {"Date: Thu, 8 Jan, 2015 18:10:28 +0100\r\n", "0001-01-01-000000",
       "NotFound", "NotFound"},
      {"To: bo.lund, cy.moss\r\n", "NotFound", "NotFound", "bo.lund"},
      {"To: bo.lund , cy.moss\r\n", "NotFound", "NotFound", "bo.lund "},
      {"To: , cy.moss\r\n", "NotFound", "NotFound", ""},
      {"To: Bo Lund <bo.lund>, Cy Moss <cy.moss>\r\n", "NotFound", "NotFound",
       "bo.lund"},
      {"From: Lund, Bo\r\n", "NotFound", "Lund, Bo", "NotFound"},
      {"Received: x\r\nFrom: Ann Kay <ann.kay>\r\nTo: bo.lund, cy.moss\r\n"
       "Date: Thu, 8 Jan 2015 18:10:28 +0100 (CET)\r\n\r\nhi\r\n",
       "2015-01-08-181028", "ann.kay", "bo.lund"},
      {"", "NotFound", "NotFound", "NotFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // A header absent from the text leaves its field "NotFound", as the empty text shows for all
    // three.
    Summary s = fSum(c.text);
    EXPECT_EQ(c.date, s.fDate);
    EXPECT_EQ(c.from, s.fFrom);
    EXPECT_EQ(c.to, s.fTo);
  }
}

// fRead on real entries, in a fresh folder.
using FReadTest = ScratchTest;

// The body holds a NUL, so the s suffix is needed to keep the literal whole; fHead must equal
// every byte written, so the whole file came in the first window.
TEST_F(FReadTest, ReadsAFile) {
  const std::string m =
      "From: Ann Kay <ann.kay>\r\nTo: bo.lund\r\n"
      "Date: Thu, 8 Jan 2015 18:10:28 +0100\r\n\r\nhi\0there\r\n"s;
  put("a.eml", m);
  {
    const char* name = "a.eml";
    Message msg;
    ASSERT_EQ(0, fRead(realDisk(), name, &msg));
    EXPECT_EQ(name, msg.fName);
    EXPECT_EQ(m, msg.fHead);
    EXPECT_EQ(static_cast<off_t>(m.size()), msg.size);
    EXPECT_EQ("2015-01-08-181028", msg.sum.fDate);
    EXPECT_EQ("ann.kay", msg.sum.fFrom);
    EXPECT_EQ("bo.lund", msg.sum.fTo);
    // fRead leaves the file open on success, so the test closes it through the same Disk.
    EXPECT_GE(msg.fd, 0);
    realDisk().close(msg.fd);
  }
}

TEST_F(FReadTest, EmptyFileHasNoHeaders) {
  put("e.eml", "");
  Message msg;
  ASSERT_EQ(0, fRead(realDisk(), "e.eml", &msg));
  EXPECT_EQ("", msg.fHead);
  // An empty file reads as zero bytes and the header scan finds nothing, yet it is opened, so the
  // handle must still be closed.
  EXPECT_EQ(0, msg.size);
  EXPECT_EQ("NotFound", msg.sum.fDate);
  EXPECT_EQ("NotFound", msg.sum.fFrom);
  EXPECT_EQ("NotFound", msg.sum.fTo);
  realDisk().close(msg.fd);
}

// Each entry kind that fRead refuses is made for real: a folder, a FIFO, a dangling link, a link
// to a readable message and a name with no entry.
TEST_F(FReadTest, TellsWhatIsNoMessage) {
#ifdef _WIN32
  GTEST_SKIP()
      << "no FIFOs, nor symbolic links without privilege, under Windows";
#endif
  fs::create_directory("d.eml");
  ASSERT_EQ(0, ::mkfifo("f.eml", 0666));  // opened blocking, this would hang
  // A link that points nowhere is still refused as a link, since it is looked at without being
  // followed.
  fs::create_symlink("gone", "l.eml");
  put("a.eml", "From: ann.kay\r\n\r\n");
  fs::create_symlink("a.eml", "k.eml");  // a link is never read through
  struct Case {
    const char* name;
    int want;
  };
  for (const Case& c : {Case{"d.eml", EISDIR}, Case{"f.eml", ENODEV},
                        Case{"l.eml", kLinkedMessage},
                        Case{"k.eml", kLinkedMessage}, Case{"x.eml", ENOENT}}) {
    SCOPED_TRACE(c.name);
    Message msg;
    EXPECT_EQ(c.want, fRead(realDisk(), c.name, &msg));
    // None of these entries is opened, so the handle is expected to still hold -1.
    EXPECT_EQ(-1, msg.fd);
  }
}
