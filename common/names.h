// The names of the program's own files in the working folder, on every
// platform: the hidden folder of copies in the making, the names of those
// copies, and the lock file. A run never files any of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The folder of the working directory that holds hidden temporary files
// where the file system has no unnamed ones. Nothing else is ever in it.
inline constexpr char kTmpDir[] = ".postroom-tmp";

// The hidden file a run holds locked while it files the folder, where the
// system cannot lock the folder itself: in the working folder on Windows,
// in kTmpDir on a POSIX system without flock(2).
inline constexpr char kLockName[] = ".postroom-lock";

// The name of a hidden copy in the making drawn as the 64 bits r:
// ".postroom-", r as 16 lowercase hex digits, ".tmp" (30 bytes).
std::string hiddenCopyName(std::uint64_t r);

// The name of a hidden copy in the making inside kTmpDir drawn as the 32
// bits r: 8 uppercase hex digits and ".TMP" (12 bytes). A FAT driver keeps
// such a name as it is, with no long name beside it and no search for a
// free short one, which makes each of a batch's hidden files several
// times cheaper to make and find in a folder of hundreds of them.
std::string shortHiddenCopyName(std::uint32_t r);

// True for the names hiddenCopyName and shortHiddenCopyName make (the
// short one in either letter case, as a FAT driver may show it), and only
// those: never a name that ends in ".eml".
bool isHiddenCopyName(std::string_view n);

// The folder that holds path: what stands before its last '/', "." for a
// name in the working folder.
std::string parentOf(const std::string& path);
