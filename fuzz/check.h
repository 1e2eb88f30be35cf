// Checks shared by the fuzz targets: each property that must hold for
// every input, and abort() the moment one does not, so libFuzzer keeps the
// input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Stops the run with what was expected; libFuzzer saves the input.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// True for a date stamp: 17 bytes, YYYY-MM-DD-HHMMSS, digits and hyphens
// each in their place, and month, day and clock within their ranges.
inline bool isStamp(std::string_view s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 4 || i == 7 || i == 10;
    if (hyphen ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  auto num = [&](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  return num(5) >= 1 && num(5) <= 12 && num(8) >= 1 && num(8) <= 31 &&
         num(11) <= 23 && num(13) <= 59 && num(15) <= 59;
}
