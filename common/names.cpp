/*
 * Builds and recognizes the names of hidden copies. The long form is a fixed lead, sixteen
 * lowercase hex digits and a fixed end. The short form is eight uppercase hex digits and ".TMP".
 * The recognizer takes the short form in either letter case but the long form only in lowercase,
 * and parentOf splits a path at its last slash.
 */
#include "common/names.h"

namespace {

constexpr std::string_view kHiddenLead = ".postroom-";
constexpr std::string_view kHiddenEnd = ".tmp";
constexpr std::size_t kHiddenDigits = 16;
constexpr char kHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr std::size_t kShortDigits = 8;

// The size must be exactly 12 and the suffix exactly ".TMP" or ".tmp". Any digit of either case
// passes, so "0123abCD.tmp" is accepted.
bool isShortHiddenCopyName(std::string_view n) {
  if (n.size() != kShortDigits + 4 ||
      (n.substr(kShortDigits) != ".TMP" && n.substr(kShortDigits) != ".tmp"))
    return false;
  for (char c : n.substr(0, kShortDigits))
    if (std::string_view(kHex).find(c) == std::string_view::npos &&
        std::string_view(kUpperHex).find(c) == std::string_view::npos)
      return false;
  return true;
}

}  // namespace

std::string hiddenCopyName(std::uint64_t r) {
  std::string n(kHiddenLead);
  // Shifts from 60 down to 0 in steps of 4 write 16 digits, high nibble first, keeping leading
  // zeros: 0 gives sixteen '0's.
  for (int shift = 60; shift >= 0; shift -= 4) n += kHex[(r >> shift) & 0xf];
  n += kHiddenEnd;
  return n;
}

std::string shortHiddenCopyName(std::uint32_t r) {
  std::string n;
  for (int shift = 28; shift >= 0; shift -= 4)
    n += kUpperHex[(r >> shift) & 0xf];
  n += ".TMP";
  return n;
}

bool isHiddenCopyName(std::string_view n) {
  if (isShortHiddenCopyName(n)) return true;
  if (n.size() != kHiddenLead.size() + kHiddenDigits + kHiddenEnd.size() ||
      !n.starts_with(kHiddenLead) || !n.ends_with(kHiddenEnd))
    return false;
  for (char c : n.substr(kHiddenLead.size(), kHiddenDigits))
    if (std::string_view(kHex).find(c) == std::string_view::npos) return false;
  return true;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}
