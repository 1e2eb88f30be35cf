// A stand-in for postroom in the harness's own test on Windows: tells its
// arguments on standard error, one "[ARG]" a line, writes "out" to
// standard output and the file made-by-run in its working folder, and
// exits with the status POSTROOM_ECHO_STATUS names (0 without it).
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/common.h"
#include "common/process.h"

int postroomMain(int argc, char** argv) {
  openStandardStreams();
  std::string told;
  for (int i = 1; i < argc; ++i) {
    told += '[';
    told += argv[i];
    told += "]\n";
  }
  note(told);
  writeOut("out\n");
  std::ofstream("made-by-run") << "x";
  const char* status = std::getenv("POSTROOM_ECHO_STATUS");
  return status != nullptr ? std::atoi(status) : 0;
}
