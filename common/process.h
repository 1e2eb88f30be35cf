// The process around the file work: its standard streams, its signals, the
// folder it files, and what its user may change there. Each platform's
// face defines them, and note() of common.h. Each returns 0 or the errno
// of the call that failed, as the calls of the file-system interface do.
#pragma once

#include <string>
#include <string_view>

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so
// that no file the run opens later can take one of them and receive the
// notes. To be called before anything else is opened.
int openStandardStreams();

// Ignores SIGPIPE: a closed standard error makes a note's write(2) fail
// with EPIPE, and the note is dropped, instead of ending the run.
void ignoreBrokenPipe();

// Writes all of text to standard output. EIO when the kernel takes none of
// it without saying why.
int writeOut(std::string_view text);

// Whether standard error is a terminal that takes a line redrawn in place
// ("\r", then ESC [K to clear to the end of the line). Cannot fail: false
// when it cannot be told.
bool errorIsTerminal();

// Milliseconds on a clock that only goes forward, from a start of its
// own: for the time a run has taken, never for a date.
long long nowMillis();

// chdir(2) into path, following links as a user's path does.
int enterDir(const std::string& path);

// Whether the real user may make and remove names in the folder at path
// (faccessat(2), W_OK | X_OK): 0, or the errno a change there would meet,
// such as EACCES or EROFS. What only trying can tell (a full disk, an I/O
// error) is not known here.
int mayWrite(const std::string& path);
