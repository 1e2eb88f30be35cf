// A test fixture that runs each test in a fresh temporary folder of its own
// and removes it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct ScratchTest : testing::Test {
  std::filesystem::path start = std::filesystem::current_path(), dir;
  void SetUp() override {
    std::string t = testing::TempDir() + "postroom-XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir = t;
    std::filesystem::current_path(dir);
  }
  void TearDown() override {
    std::filesystem::current_path(start);
    std::filesystem::remove_all(dir);
  }
  static void put(const char* name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static std::string bytes(const char* name) {
    std::ifstream f(name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
};
