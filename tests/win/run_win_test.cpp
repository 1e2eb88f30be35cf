// postroom.exe end to end on Windows: the names Windows cannot hold. (The
// run's own cases, run_test, run under Wine too.)
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

// A message from ann.kay to the given recipient.
std::string to(const std::string& who) {
  return "Received: x\r\nFrom: ann.kay\r\nTo: " + who +
         "\r\nDate: Thu, 8 Jan 2015 18:10:28 +0100\r\n\r\nhi\r\n";
}

}  // namespace

TEST_F(RunTest, NamesWindowsCannotHoldAreToldAndTheMessageStays) {
  // Device names, a stream's colon, a trailing dot: never made.
  for (const std::string who : {"CON", "nul.txt", "Com1", "a:b", "bo.lund."}) {
    SCOPED_TRACE(who);
    put("m.eml", to(who));
    const std::string notes = run();
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, notes.find(": Invalid argument\n")) << notes;
    EXPECT_EQ(to(who), slurp(work / "m.eml"));
    for (const auto& [name, bytes] : tree())
      EXPECT_TRUE(name == "m.eml" || name.starts_with("ann.kay/") ||
                  name.starts_with("~MovedEmails"))
          << name;
    // Windows removes no folder that a process is in
    std::filesystem::current_path(root);
    std::filesystem::remove_all(work);
    std::filesystem::create_directory(work);
    std::filesystem::current_path(work);
  }
}
