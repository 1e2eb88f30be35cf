// Reading a message on Windows: names in UTF-8, a message past the first
// window, what is no message. (headers_test's cases with FIFOs and links
// need what Wine has not.)
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/common.h"
#include "headers/headers.h"

namespace fs = std::filesystem;

namespace {

struct FReadWinTest : testing::Test {
  fs::path start = fs::current_path(), dir;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("postroom-" + std::to_string(std::random_device()()));
    ASSERT_TRUE(fs::create_directory(dir));
    fs::current_path(dir);
  }
  void TearDown() override {
    fs::current_path(start);
    fs::remove_all(dir);
  }
};

TEST_F(FReadWinTest, ReadsAMessageByItsUtf8NamePastTheFirstWindow) {
  const std::string name = "caf\xC3\xA9 \xF0\x9F\x93\xA7.eml";
  // The Date header only after the first window.
  const std::string m = "From: Ann Kay <ann.kay>\r\nTo: bo.lund\r\nX: " +
                        std::string(kWindow, 'x') +
                        "\r\nDate: Thu, 8 Jan 2015 18:10:28 +0100\r\n\r\nhi";
  std::ofstream(fs::path(std::u8string(name.begin(), name.end())),
                std::ios::binary)
      << m;
  Message msg;
  ASSERT_EQ(0, fRead(realDisk(), name, &msg));
  EXPECT_EQ(static_cast<off_t>(m.size()), msg.size);
  EXPECT_EQ(kWindow, msg.fHead.size());
  EXPECT_EQ("2015-01-08-181028", msg.sum.fDate);
  EXPECT_EQ("ann.kay", msg.sum.fFrom);
  EXPECT_EQ("bo.lund", msg.sum.fTo);
  // Open for the copies, yet the message can move.
  std::error_code ec;
  fs::rename(fs::path(std::u8string(name.begin(), name.end())), "moved.eml",
             ec);
  EXPECT_FALSE(ec) << ec.message();
  realDisk().close(msg.fd);
}

TEST_F(FReadWinTest, TellsWhatIsNoMessage) {
  fs::create_directory("d.eml");
  struct Case {
    const char* name;
    int want;
  };
  // A message is looked at before it is opened, and a name Windows cannot
  // hold is absent there, as the existence test tells it.
  for (const Case& c : {Case{"d.eml", EISDIR}, Case{"x.eml", ENOENT},
                        Case{"nul.eml", ENOENT}, Case{"a:b.eml", ENOENT}}) {
    SCOPED_TRACE(c.name);
    Message msg;
    EXPECT_EQ(c.want, fRead(realDisk(), c.name, &msg));
    EXPECT_EQ(-1, msg.fd);
  }
}

}  // namespace
