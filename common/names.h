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

// True for the names hiddenCopyName makes, and only those: never a name
// that ends in ".eml".
bool isHiddenCopyName(std::string_view n);

// The folder that holds path: what stands before its last '/', "." for a
// name in the working folder.
std::string parentOf(const std::string& path);
