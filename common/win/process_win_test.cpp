// The process layer on Windows: notes and output as unchanged bytes,
// missing standard streams, the folder a run files.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/common.h"
#include "common/process.h"

namespace fs = std::filesystem;

namespace {

// What the standard stream which receives while f runs, from a file put in
// its place.
template <typename F>
std::string captured(DWORD which, F f) {
  const fs::path file =
      fs::temp_directory_path() /
      ("postroom-out-" + std::to_string(std::random_device()()));
  HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                         nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  HANDLE was = GetStdHandle(which);
  SetStdHandle(which, h);
  f();
  SetStdHandle(which, was);
  CloseHandle(h);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  in.close();
  fs::remove(file);
  return s.str();
}

TEST(ProcessWin, NotesAndOutputAreTheBytesGiven) {
  // UTF-8, a bare LF and no CR added, bytes that are no text at all
  const std::string text =
      "Make Folder: caf\xC3\xA9 \xF0\x9F\x93\xA7\n\xFF\x80\n";
  EXPECT_EQ(text, captured(STD_ERROR_HANDLE, [&] { note(text); }));
  int e = -1;
  EXPECT_EQ(text, captured(STD_OUTPUT_HANDLE, [&] { e = writeOut(text); }));
  EXPECT_EQ(0, e);
  // A failure note: counted, in Linux's words.
  Tally t;
  EXPECT_EQ("Cannot Move: a.eml: File exists\n", captured(STD_ERROR_HANDLE, [&] {
              t.fail(failText("Cannot Move: ", "a.eml", EEXIST));
            }));
  EXPECT_EQ(1, t.failures);
}

TEST(ProcessWin, MissingStreamsAreOpenedOnNul) {
  HANDLE was = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  EXPECT_NE(0, writeOut("x"));
  EXPECT_EQ(0, openStandardStreams());
  HANDLE now = GetStdHandle(STD_OUTPUT_HANDLE);
  EXPECT_NE(nullptr, now);
  EXPECT_NE(INVALID_HANDLE_VALUE, now);
  EXPECT_EQ(0, writeOut("into NUL"));
  SetStdHandle(STD_OUTPUT_HANDLE, was);
  CloseHandle(now);
  ignoreBrokenPipe();  // no signal to ignore on Windows: nothing breaks
}

TEST(ProcessWin, EntersAFolderByItsUtf8Name) {
  const fs::path start = fs::current_path();
  const std::string name =
      "caf\xC3\xA9-" + std::to_string(std::random_device()());
  const fs::path dir = fs::temp_directory_path() /
                       fs::path(std::u8string(name.begin(), name.end()));
  ASSERT_TRUE(fs::create_directory(dir));
  const std::u8string u = dir.u8string();
  EXPECT_EQ(0, enterDir(std::string(u.begin(), u.end())));
  EXPECT_EQ(fs::canonical(dir), fs::canonical(fs::current_path()));
  EXPECT_EQ(0, mayWrite("."));
  fs::current_path(start);
  EXPECT_EQ(ENOENT, enterDir(std::string(u.begin(), u.end()) + "/gone"));
  fs::remove(dir);
}

}  // namespace
