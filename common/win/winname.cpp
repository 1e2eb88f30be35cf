/*
 * Checks whether a name can stand as a Windows path component, and converts names between UTF-8
 * and UTF-16. nextPoint decodes one code point at a time and both winNameError and toUtf16 use it,
 * so both refuse the same invalid UTF-8. winPathError cuts a path at each '/' and hands each piece
 * to winNameError, which ends with deviceName for the reserved names. toUtf8 goes the other way
 * and never fails.
 */
#include "common/win/winname.h"

#include <cerrno>
#include <cstdint>

namespace {

// The code point at s[*i] of valid UTF-8, *i moved past it; -1 (and *i
// moved anywhere) when the bytes there are not valid UTF-8.
long nextPoint(std::string_view s, size_t* i) {
  // Example: for "\xC3\xA9" the lead 0xC3 gives n = 1 and cp = 0x03. The next byte adds its low
  // six bits: 0x03 << 6 | 0x29 = 0xE9. That is at least min 0x80, so 0xE9 is returned and *i moves
  // on by two.
  const unsigned char c = s[*i];
  if (c < 0x80) {
    ++*i;
    return c;
  }
  int n;
  long cp, min;
  // Leads 0xC0 and 0xC1 can only start overlong two-byte forms, and leads past 0xF4 can only start
  // points past U+10FFFF, so both fall to the error branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // Fewer than n + 1 bytes are left, so the sequence is cut short.
  if (s.size() - *i <= static_cast<size_t>(n)) return -1;
  for (int k = 1; k <= n; ++k) {
    const unsigned char d = s[*i + k];
    if ((d & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (d & 0x3F);
  }
  // min catches overlong forms that the lead alone does not: "\xE0\x80\xAF" yields 0x2F, which is
  // below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *i += n + 1;
  return cp;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool sameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A device name of Windows: the name before its first dot, trailing
// spaces dropped, compared in any letter case.
bool deviceName(std::string_view c) {
  std::string_view base = c.substr(0, c.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view d : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (sameFolded(base, d)) return true;
  for (std::string_view d : {"com", "lpt"}) {
    if (base.size() < 4 || !sameFolded(base.substr(0, 3), d)) continue;
    std::string_view n = base.substr(3);
    // Only one ASCII digit may follow the prefix, so "com10" has two and passes.
    if (n.size() == 1 && n[0] >= '0' && n[0] <= '9') return true;
    // superscript one, two and three
    if (n == "\xC2\xB9" || n == "\xC2\xB2" || n == "\xC2\xB3") return true;
  }
  return false;
}

}  // namespace

int winNameError(std::string_view c) {
  if (c.empty()) return EINVAL;
  if (c == "." || c == "..") return 0;
  for (size_t i = 0; i < c.size();) {
    const long cp = nextPoint(c, &i);
    if (cp < 0 || cp < 0x20) return EINVAL;
    if (cp < 0x80 && std::string_view("<>:\"/\\|?*").find(char(cp)) !=
                         std::string_view::npos)
      return EINVAL;
  }
  if (c.back() == '.' || c.back() == ' ') return EINVAL;
  return deviceName(c) ? EINVAL : 0;
}

int winPathError(std::string_view path) {
  if (path.empty()) return EINVAL;
  for (;;) {
    const size_t slash = path.find('/');
    // When there is no slash, npos takes the whole rest, so the last component is checked too. An
    // empty piece, as from "a//b" or "a/", fails in winNameError.
    if (int e = winNameError(path.substr(0, slash)); e != 0) return e;
    if (slash == std::string_view::npos) return 0;
    path.remove_prefix(slash + 1);
  }
}

bool toUtf16(std::string_view s, std::u16string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const long cp = nextPoint(s, &i);
    if (cp < 0) return false;
    if (cp < 0x10000) {
      out->push_back(static_cast<char16_t>(cp));
    } else {
      out->push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  return true;
}

std::string toUtf8(std::u16string_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    std::uint32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() &&
        w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[++i] - 0xDC00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}
