// trim on any bytes: idempotent, and it only ever cuts whole UTF-8
// white-space sequences from the two ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/common.h"
#include "fuzz/check.h"

namespace {

// Length of the valid UTF-8 sequence at s[i] when it encodes a Unicode
// White_Space code point, else 0. Decoded here on its own terms, so that
// the check does not share trim's table.
size_t whiteAt(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t cp;
  if (c < 0x80) {
    n = 1, cp = c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3F);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return 0;
  const bool white =
      (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
      cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
      cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return white ? n : 0;
}

// True when s is nothing but whole white-space sequences.
bool allWhite(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = whiteAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view x(reinterpret_cast<const char*>(data), size);
  const std::string r = trim(x);
  require(trim(r) == r, "trim is not idempotent");
  bool placed = false;
  for (size_t at = x.find(r); at != std::string_view::npos && !placed;
       at = x.find(r, at + 1))
    placed = allWhite(x.substr(0, at)) && allWhite(x.substr(at + r.size()));
  require(placed, "trim cut something other than whole white space");
  if (!r.empty()) {
    require(whiteAt(r, 0) == 0, "the result starts with white space");
    // The last sequence: the longest white sequence that ends the text.
    for (size_t n = 1; n <= 4 && n <= r.size(); ++n)
      require(whiteAt(r, r.size() - n) != n,
              "the result ends with white space");
  }
  return 0;
}
