// A run in the test's own process, through a face the test holds (the
// fault face, told its kind, its batches, its moves). Link postroom_sweep.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "sweep/sweep.h"
#include "tests/support/harness.h"

// Runs sweep through d in the current (working) folder, its notes written
// to the file notes instead of the test's own output; returns them and
// sets *status to the run's exit status.
inline std::string sweepWith(Disk& d, const std::filesystem::path& notes,
                             int* status) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int to =
      ::open(notes.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(to, 2);
  ::close(to);
  *status = sweep(d);
  ::dup2(saved, 2);
  ::close(saved);
  return slurp(notes);
}
