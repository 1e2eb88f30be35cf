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

// Each name is met as Linux meets it on FAT or exFAT: absent, then refused
// when it is made, told in words where a character or the end of the name
// is the reason.
TEST_F(RunTest, NamesWindowsCannotHoldAreToldAndTheMessageStays) {
  const std::string why =
      "not a name this file system allows (: ? * \" < > | or a trailing dot "
      "or space)";
  const std::string stamp = "29 Aug 2002 11:19:27 -0400";
  struct Case {
    std::string who, date, notes;
  };
  auto folder = [](const std::string& who, const std::string& reason) {
    return "Make Folder: " + who + "\nCannot Make Folder: " + who + ": " +
           reason + "\nMake Folder: ann.kay\n";
  };
  const std::string date = "Thu, 8 Jan 2015 18:10:28 +0100";
  const Case cases[] = {
      {"a:b", date, folder("a:b", why)},
      {"undisclosed-recipients:;", date,
       folder("undisclosed-recipients:;", why)},
      {"who?", date, folder("who?", why)},
      {"bo.lund.", date, folder("bo.lund.", why)},
      // device names: refused for no character of theirs
      {"CON", date, folder("CON", "Invalid argument")},
      {"nul.txt", date, folder("nul.txt", "Invalid argument")},
      {"Com1", date, folder("Com1", "Invalid argument")},
      // a date kept as it stands names copies with colons: each refused
      // as it is made
      {"bo.lund", stamp,
       "Make Folder: bo.lund\nCannot Copy: m.eml -> bo.lund/" + stamp +
           "-R.eml: " + why + "\nMake Folder: ann.kay\nCannot Copy: m.eml -> " +
           "ann.kay/" + stamp + "-S.eml: " + why + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " " + c.date);
    const std::string m = "Received: x\r\nFrom: ann.kay\r\nTo: " + c.who +
                          "\r\nDate: " + c.date + "\r\n\r\nhi\r\n";
    put("m.eml", m);
    EXPECT_EQ(run(), c.notes + "Messages Left: 1\n\nAll Emails Moved: 0\n");
    EXPECT_EQ(1, status);
    EXPECT_EQ(m, slurp(work / "m.eml"));
    for (const auto& [name, bytes] : tree())
      EXPECT_TRUE(name == "m.eml" || name.starts_with("ann.kay/") ||
                  name.starts_with("bo.lund/") ||
                  name.starts_with("~MovedEmails"))
          << name;
    // Windows removes no folder that a process is in
    std::filesystem::current_path(root);
    std::filesystem::remove_all(work);
    std::filesystem::create_directory(work);
    std::filesystem::current_path(work);
  }
}

// Windows' own ways to ask for the help show it, and name the manual as
// the ZIP holds it; nothing is touched.
TEST_F(RunTest, WindowsHelpOptionsShowTheHelp) {
  put("m.eml", to("bo.lund"));
  const auto before = tree();
  for (const char* args : {"/?", "/h", "--help", "-h"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(args), "");
    EXPECT_EQ(0, status);
    const std::string help = out();
    EXPECT_EQ(0u, help.rfind("usage: postroom ", 0)) << help;
    EXPECT_NE(std::string::npos,
              help.find("Manual: doc\\postroom.txt in the ZIP.\n"))
        << help;
    EXPECT_EQ(std::string::npos, help.find("man postroom")) << help;
    EXPECT_EQ(before, tree());
  }
}
