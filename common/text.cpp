// The parts of common.h that make no system call: the same source on
// every platform.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/common.h"
#include "common/errors.h"


namespace {

// Unicode White_Space in UTF-8: the ASCII ones (tab to carriage return,
// space) and these. Each of these starts with a lead byte, never a
// continuation byte, so a match at either end of a text is always one
// whole, valid sequence.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool asciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the white space that starts s, or 0.
size_t spaceAt(std::string_view s) {
  const unsigned char c = s[0];
  if (asciiSpace(c)) return 1;
  if (c < 0xC2 || c > 0xE3) return 0;  // no wide space starts so
  for (std::string_view w : kWideSpaces)
    if (s.substr(0, w.size()) == w) return w.size();
  return 0;
}

// Length of the white space that ends s, or 0.
size_t spaceBefore(std::string_view s) {
  const unsigned char c = s.back();
  if (asciiSpace(c)) return 1;
  if (c < 0x80 || c > 0xBF) return 0;  // wide spaces end in a continuation
  for (std::string_view w : kWideSpaces)
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w)
      return w.size();
  return 0;
}

constexpr std::string_view kClearLine = "\r\x1b[K";
constexpr std::string_view kRefusedChars = ":?*\"<>|";
constexpr std::string_view kRefusedWhy =
    "not a name this file system allows (: ? * \" < > | or a trailing dot "
    "or space)";

bool refusedPart(std::string_view name) {
  if (name.empty()) return false;
  return name.find_first_of(kRefusedChars) != std::string_view::npos ||
         name.back() == '.' || name.back() == ' ';
}

// Length of the valid UTF-8 sequence (shortest form, no surrogate) that
// starts s, its code point in *u; 0 when the bytes there are none.
size_t utf8At(std::string_view s, char32_t* u) {
  const unsigned char c = s[0];
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || c < 0xC2 || s.size() < n) return 0;
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const unsigned char t = s[k];
    if ((t & 0xC0) != 0x80) return 0;
    v = v << 6 | (t & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *u = v;
  return n;
}

// C1 controls (a terminal may take U+009B as CSI) and the marks and
// overrides that reorder what a terminal shows after them.
bool actsOnTerminal(char32_t u) {
  return (u >= 0x80 && u <= 0x9F) || u == 0x061C || u == 0x200E ||
         u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
         (u >= 0x2066 && u <= 0x2069);
}

}  // namespace

void Tally::fail(std::string_view text) {
  ++failures;
  say(text);
}

void Tally::say(std::string_view text) {
  clearStatus();
  note(text);
}

void Tally::clearStatus() {
  if (!status) return;
  status = false;
  note(kClearLine);
}

std::string shown(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  auto escape = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  };
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = name[i];
    size_t n = 1;
    char32_t u = 0;
    if (c >= 0x80) n = utf8At(name.substr(i), &u);
    if (c < 0x20 || c == 0x7f || (n == 0 && c <= 0x9f) ||
        (n > 1 && actsOnTerminal(u))) {
      escape(name.substr(i, n == 0 ? 1 : n));
    } else {
      out.append(name.substr(i, n == 0 ? 1 : n));
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string failText(std::string_view lead, std::string_view path, int err) {
  std::string s(lead);
  s += shown(path);
  s += ": ";
  s += errorWords(err);
  s += '\n';
  return s;
}

std::string failText(std::string_view lead, std::string_view path,
                     std::string_view why) {
  std::string s(lead);
  s += shown(path);
  s += ": ";
  s += why;
  s += '\n';
  return s;
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::string_view trimView(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = spaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

namespace {

// The 8 bytes at p as one big-endian number: ordered as memcmp orders
// them (the compiler makes a load and a byte swap of it).
std::uint64_t first8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::little) {
    x = (x & 0x00000000ffffffffull) << 32 | (x & 0xffffffff00000000ull) >> 32;
    x = (x & 0x0000ffff0000ffffull) << 16 | (x & 0xffff0000ffff0000ull) >> 16;
    x = (x & 0x00ff00ff00ff00ffull) << 8 | (x & 0xff00ff00ff00ff00ull) >> 8;
  }
  return x;
}

constexpr int kSpanBits = 16;
constexpr std::uint64_t kSpanLen = (std::uint64_t{1} << kSpanBits) - 1;

}  // namespace

std::string_view Names::operator[](size_t i) const {
  return std::string_view(bytes).substr(spans[i] >> kSpanBits,
                                        spans[i] & kSpanLen);
}

void Names::add(std::string_view name) {
  spans.push_back(std::uint64_t{bytes.size()} << kSpanBits | name.size());
  bytes.append(name);
}

void Names::sort() {
  // memcmp compares bytes as unsigned; a name is before the longer names
  // it starts. Names of a folder mostly differ in their first 8 bytes:
  // read as one big-endian number they decide without a call to memcmp.
  const char* all = bytes.data();
  std::sort(spans.begin(), spans.end(),
            [all](std::uint64_t a, std::uint64_t b) {
              const size_t na = a & kSpanLen, nb = b & kSpanLen;
              const char* pa = all + (a >> kSpanBits);
              const char* pb = all + (b >> kSpanBits);
              if (na >= 8 && nb >= 8) {
                const std::uint64_t ka = first8(pa), kb = first8(pb);
                if (ka != kb) return ka < kb;
              }
              const int c = std::memcmp(pa, pb, std::min(na, nb));
              return c < 0 || (c == 0 && na < nb);
            });
}

std::string_view Bytes::view() const { return {p.get(), len}; }

void makeRoom(Bytes* b, size_t n) {
  b->len = 0;
  if (n <= b->cap) return;
  b->p.reset();
  b->cap = 0;
  b->p = std::make_unique_for_overwrite<char[]>(n);
  b->cap = n;
}

bool refusedName(std::string_view target, int err) {
  if (err != ENOENT && err != EPERM && err != EINVAL && err != EILSEQ)
    return false;
  for (;;) {
    const size_t slash = target.find('/');
    const std::string_view name = target.substr(0, slash);
    // "." and ".." are the folder's own names, never refused
    if (name != "." && name != ".." && refusedPart(name)) return true;
    if (slash == std::string_view::npos) return false;
    target.remove_prefix(slash + 1);
  }
}

std::string nameFailText(std::string_view lead, std::string_view path,
                         std::string_view target, int err) {
  return refusedName(target, err) ? failText(lead, path, kRefusedWhy)
                                  : failText(lead, path, err);
}
