#include <unistd.h>

#include <cstring>
#include <string_view>

#include "common/common.h"
#include "sweep/sweep.h"

namespace {

constexpr std::string_view kUsage =
    "usage: postroom [-n | --dry-run] [-h | --help] [--version]\n"
    "\n"
    "Files every *.eml message of the current folder: a copy into a folder\n"
    "named after its recipient (DATE-R.eml), a copy into a folder named\n"
    "after its sender (DATE-S.eml), then the message itself into the day's\n"
    "backup folder \"~MovedEmails YYYY-MM-DD\". Nothing is ever overwritten.\n"
    "\n"
    "  -n, --dry-run  tell each copy and move a run would make; change nothing\n"
    "  -h, --help     show this text\n"
    "      --version  show the version\n"
    "\n"
    "Exit status: 0 when all went well, 1 when a failure was told.\n"
    "See postroom(1).\n";

void out(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool dry = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      out(kUsage);
      return 0;
    }
    if (a == "--version") {
      out("postroom " POSTROOM_VERSION "\n");
      return 0;
    }
    if (a == "-n" || a == "--dry-run") dry = true;
    // Any other argument is ignored.
  }
  return sweep(dry);
}
