#include <unistd.h>

#include <cstring>
#include <string_view>

#include "common/common.h"
#include "sweep/sweep.h"

namespace {

constexpr std::string_view kUsage =
    "usage: postroom [-n | --dry-run] [-h | --help] [--version]\n"
    "\n"
    "Files each *.eml message of the current folder: a copy into a folder\n"
    "named after its recipient (STAMP-R.eml), one into its sender's\n"
    "(STAMP-S.eml), then the message into \"~MovedEmails YYYY-MM-DD\".\n"
    "Nothing is overwritten; the next run completes what failed.\n"
    "\n"
    "  -n, --dry-run  tell each copy and move a run would make; change nothing\n"
    "  -h, --help     show this text\n"
    "      --version  show the version\n"
    "\n"
    "Exit status: 0 when no failure note was written, 1 when one was.\n"
    "Manual: man postroom, or postroom(1).\n";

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
