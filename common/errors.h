// The words of an errno value in a failure note: Linux's strerror(3) words
// on every platform, so a note is the same bytes wherever postroom runs.
#pragma once

#include <string>
#include <string_view>

// Refusals that no system call reports, numbered above every errno value
// so that a face returns them as it returns an errno; errorWords gives
// the program's own words for them.
inline constexpr int kOthersFolder = 0x10001;   // "a folder of another user"
inline constexpr int kLinkedMessage = 0x10002;  // a message that is a link
inline constexpr int kFolderMoved = 0x10003;    // swapped while it was used
inline constexpr int kOthersFile = 0x10004;     // "a file of another user"

// Linux's words for err: strerror(3) on Linux; elsewhere the table of
// linuxWords, and "Unknown error N" for a value it does not hold.
std::string errorWords(int err);

// The words glibc gives err, for each errno value a run can meet; empty
// for one the table does not hold.
std::string_view linuxWords(int err);
