/*
 * Turns an error number into the words of a failure note. The program's own refusals get fixed
 * phrases, and any other value gets strerror's text on Linux. Elsewhere it gets the text from a
 * table of glibc's words, searched front to back. EAGAIN and EWOULDBLOCK, and EOPNOTSUPP and
 * ENOTSUP, are separate rows with the same words, so either number finds them whether or not the
 * platform gives the pair one value.
 */
#include "common/errors.h"

#include <cerrno>
#include <cstring>

namespace {

// One row of the table: an errno number and glibc's text for it.
struct Words {
  int err;
  std::string_view words;
};

// glibc's texts, by name: the numbers are the platform's own.
constexpr Words kWords[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {EINTR, "Interrupted system call"},
    {EIO, "Input/output error"},
    {ENXIO, "No such device or address"},
    {E2BIG, "Argument list too long"},
    {EBADF, "Bad file descriptor"},
    {EAGAIN, "Resource temporarily unavailable"},
    {EWOULDBLOCK, "Resource temporarily unavailable"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EFAULT, "Bad address"},
    {EBUSY, "Device or resource busy"},
    {EEXIST, "File exists"},
    {EXDEV, "Invalid cross-device link"},
    {ENODEV, "No such device"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in system"},
    {EMFILE, "Too many open files"},
    {ETXTBSY, "Text file busy"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {ESPIPE, "Illegal seek"},
    {EROFS, "Read-only file system"},
    {EMLINK, "Too many links"},
    {EPIPE, "Broken pipe"},
    {EDEADLK, "Resource deadlock avoided"},
    {ENAMETOOLONG, "File name too long"},
    {ENOLCK, "No locks available"},
    {ENOSYS, "Function not implemented"},
    {ENOTEMPTY, "Directory not empty"},
    {ELOOP, "Too many levels of symbolic links"},
    {ENODATA, "No data available"},
    {EOVERFLOW, "Value too large for defined data type"},
    {EILSEQ, "Invalid or incomplete multibyte or wide character"},
    {EOPNOTSUPP, "Operation not supported"},
    {ENOTSUP, "Operation not supported"},
    {ETIMEDOUT, "Connection timed out"},
    {ECANCELED, "Operation canceled"},
};

}  // namespace

// The first row whose number matches wins. A number in no row gives an empty view, which
// errorWords reads as unknown.
std::string_view linuxWords(int err) {
  for (const Words& w : kWords)
    if (w.err == err) return w.words;
  return {};
}

std::string errorWords(int err) {
  // The program's own numbers are tested first, so they never reach strerror or the table.
  switch (err) {
    case kOthersFolder:
      return "a folder of another user";
    case kLinkedMessage:
      return "a symbolic link, not a saved message";
    case kFolderMoved:
      return "the folder was replaced while it was filed";
    case kOthersFile:
      return "a file of another user";
  }
#ifdef __linux__
  return std::strerror(err);
#else
  std::string_view w = linuxWords(err);
  if (!w.empty()) return std::string(w);
  // For example, err 12345, found in no row, gives "Unknown error 12345".
  return "Unknown error " + std::to_string(err);
#endif
}
