#include <charconv>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "common/process.h"
#include "sweep/dry.h"
#include "sweep/sweep.h"

namespace {

constexpr std::string_view kUsageLine =
    "usage: postroom [-n | --dry-run] [-h | --help] [--version] [--] "
    "[FOLDER]\n";

constexpr std::string_view kHelp =
    "\n"
    "Files each *.eml message of FOLDER, or of the current folder: a copy\n"
    "into a folder named after its recipient (STAMP-R.eml), one into its\n"
    "sender's (STAMP-S.eml), then the message into \"~MovedEmails "
    "YYYY-MM-DD\".\n"
    "Nothing is overwritten; the next run completes what failed.\n"
    "\n"
    "  -n, --dry-run  change nothing; tell the failures, copies and moves\n"
    "                 a run would make\n"
    "  -h, --help     show this text\n"
    "      --version  show the version\n"
    "  --             end of the options: what follows is the FOLDER\n"
    "\n"
    "Exit status: 0 when no failure note was written, 1 when one was,\n"
    "2 when the arguments are refused.\n";

// The manual as each package ships it: a page for man(1), or a text file
// beside the program in the ZIP.
#ifdef _WIN32
constexpr std::string_view kManual = "Manual: doc\\postroom.txt in the ZIP.\n";
#else
constexpr std::string_view kManual = "Manual: man postroom, or postroom(1).\n";
#endif

// Whether a is an option that asks for the help: Windows' own /? and /h
// there too, where no folder is named so.
bool asksHelp(std::string_view a) {
#ifdef _WIN32
  if (a == "/?" || a == "/h" || a == "/H") return true;
#endif
  return a == "-h" || a == "--help";
}

constexpr std::string_view kUnknownOption = "Unknown option: ";
constexpr std::string_view kUnexpected = "Unexpected argument: ";
constexpr std::string_view kCannotWrite = "Cannot Write: ";
constexpr std::string_view kCannotEnter = "Cannot Enter: ";
constexpr std::string_view kCannotOpen = "Cannot Open: ";

// Writes the text of --help or --version: 0, or 1 when it could not be
// written whole.
int say(std::string_view text) {
  if (int e = writeOut(text); e != 0) {
    note(failText(kCannotWrite, "standard output", e));
    return 1;
  }
  return 0;
}

// A command line the program does not know: nothing is touched.
int usageError(std::string_view lead, std::string_view arg) {
  note(std::string(lead) + shown(arg) + "\n" + std::string(kUsageLine));
  return 2;
}

// Memory that cannot be had outside any one message's filing ends the
// run, told, without allocating: what was not moved stays, and its named
// copies are found again by the next run.
constexpr std::string_view kNoMemory =
    "Cannot Go On: .: Cannot allocate memory\n";

int tellNoMemory() {
  note(kNoMemory);
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, MovCnt).ptr;
  note("\nAll Emails Moved: ");
  note(std::string_view(digits, static_cast<size_t>(end - digits)));
  note("\n");
  return 1;
}

int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return tellNoMemory();
  }
}

namespace {

int run(int argc, char** argv) {
  // First of all: a closed 0, 1 or 2 would be taken by the first file the
  // run opens, and the notes would be written into it.
  if (int e = openStandardStreams(); e != 0) {
    note(failText(kCannotOpen, "/dev/null", e));
    return 1;
  }
  ignoreBrokenPipe();

  // Options may stand anywhere before "--"; the first of -h, --help,
  // --version or an unknown option decides.
  bool dry = false, options = true;
  std::vector<std::string_view> operands;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && asksHelp(a)) {
      return say(std::string(kUsageLine) + std::string(kHelp) +
                 std::string(kManual));
    } else if (options && !a.empty() && a[0] == '-') {
      if (a == "--version") return say("postroom " POSTROOM_VERSION "\n");
      if (a != "-n" && a != "--dry-run") return usageError(kUnknownOption, a);
      dry = true;
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() > 1) return usageError(kUnexpected, operands[1]);
  if (operands.size() == 1) {
    const std::string folder(operands[0]);
    if (int e = enterDir(folder); e != 0) {
      note(failText(kCannotEnter, folder, e));
      return 1;
    }
  }
  // The run is the same either way; only the face it files through differs.
  Disk& real = realDisk();
  if (!dry) return sweep(real);
  DryDisk foretell(real);
  return sweep(foretell, &foretell);
}

}  // namespace
