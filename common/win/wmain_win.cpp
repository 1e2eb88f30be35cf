// The program's entry on Windows: Windows gives the arguments in UTF-16,
// the program reads them as UTF-8 (linked with -municode; the program's own
// main is compiled as postroomMain).
#include <string>
#include <vector>

#include "common/win/winname.h"

int postroomMain(int argc, char** argv);

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    args.push_back(toUtf8(reinterpret_cast<const char16_t*>(argv[i])));
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  return postroomMain(argc, ptrs.data());
}
