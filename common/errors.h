// The words of an errno value in a failure note: Linux's strerror(3) words
// on every platform, so a note is the same bytes wherever postroom runs.
#pragma once

#include <string>
#include <string_view>

// Linux's words for err: strerror(3) on Linux; elsewhere the table of
// linuxWords, and "Unknown error N" for a value it does not hold.
std::string errorWords(int err);

// The words glibc gives err, for each errno value a run can meet; empty
// for one the table does not hold.
std::string_view linuxWords(int err);
