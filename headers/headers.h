// Reading a message: one header's value, the date stamp, the summary that
// names a message's copies. Texts are bytes: nothing is decoded, searches
// find the first occurrence, comparisons are exact.
#pragma once

#include <string>
#include <string_view>

#include <cstdint>

#include "common/common.h"
#include "common/disk.h"

// The value of the first line of fText (body included) that starts with
// pName + ": "; a line starts the text or follows "\n". The value ends
// before the line's "\r\n" or bare "\n", or at the text's end (a final
// "\r" dropped). If it holds "<", only the bytes after the first "<" up to
// the next ">" (or to the end) are kept. Trimmed. "NotFound" when no line
// matches. Never fails.
std::string gPart(std::string_view fText, std::string_view pName);

// "YYYY-MM-DD-HHMMSS" for t laid out as "D Mon YYYY H:MM:SS +HHMM": day of
// one or two digits (0 to 31), month in any letter case, year of four
// digits, hour of one or two (0 to 23), minute and second of two (0 to 59),
// an optional "." and one to nine digits after the seconds, each space a
// run of spaces, nothing after the offset. The clock time is t's own; a
// day 0 or past its month's end carries into the next month. Anything else
// gives "0001-01-01-000000", and so does a day that carries before year
// 0000. Never fails.
std::string cDate(std::string_view t);

// What names a message's copies: the date stamp (or the raw Date value
// when it holds no comma, or "NotFound"), the sender and the recipient.
struct Summary {
  std::string fDate, fFrom, fTo;
};

// The summary of the message text fCon: From, To and Date by gPart; the
// recipient cut before its first ","; a Date holding "," is cut to what
// follows it, cut before "(", trimmed and given to cDate.
Summary fSum(std::string_view fCon);

// A message file read for filing. Only its first window is held; the
// rest stays in the file, which is read again where it is needed.
struct Message {
  std::string_view fName;  // the caller's: it outlives the message's batch
  std::string path;        // fName again, for the face's calls
  Handle fd = kNone;       // open for reading: the copies are made from it
  std::uint64_t size = 0;  // its bytes
  // The file as it was opened (info), and its name as it was then (the
  // same, but for a symbolic link: the link itself): a file that is not
  // so any more changed while it was filed.
  Entry id, named;
  Bytes head;              // reused from one message to the next
  std::string_view fHead;  // its first bytes, up to kWindow, in head
  Summary sum;
  Bytes rest;            // room for the windows after the first
  std::string spans[3];  // room for header values that span windows
  // True when fHead is the whole message.
  bool whole() const { return fHead.size() == size; }
};

// Looks at the message file fName (a link not followed), then opens it
// through d (never through a symbolic link, never blocking on a FIFO),
// reads it through in windows of kWindow bytes and sums it up into *m, as
// fSum would of its whole text; a window of zeros where the file has a
// hole is read as one zero byte and the hole skipped, as no header line can
// be in it. 0, or the errno that made it unreadable (kLinkedMessage for a
// symbolic link, EISDIR for a folder, ENODEV for any other entry that is
// not a regular file, never opened); m->fd is then closed. A folder leaves
// what it is in m->named. m may be reused. Throws std::bad_alloc when
// memory for a window or a header value cannot be had.
int fRead(Disk& d, std::string_view fName, Message* m);
