/*
 * Translates errno values to Windows error codes and codes to message text, and keeps the last
 * error code. A typical path runs from a failed host call through winErrorFromErrno to
 * setLastError, as in getSpecialFolder. Neither translation changes the stored code, so a caller
 * that wants it remembered has to set it.
 */
#include "platform/system_message.h"

#include <cerrno>

#include "platform/win_error.h"

namespace zv::platform {

namespace {

// One value per thread, so a failure on one thread does not overwrite the code another is about to
// read. It stays until setLastError is called on the same thread.
thread_local uint32_t t_lastError = 0;

struct MessageRow {
  uint32_t code;
  const char* text;
};

// The texts carry no line ending, as systemMessage adds it. Each code has one row, so the order of
// rows does not affect the result.
constexpr MessageRow kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {32, "The process cannot access the file because it is being used by another process."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {145, "The directory is not empty."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {1009, "The configuration registry database is corrupt."},
    {1460, "This operation returned because the timeout period expired."},
    {1602, "User cancelled installation."},
    {1603, "Fatal error during installation."},
    {1618, "Another installation is already in progress. Complete that installation before proceeding with this install."},
    {1619, "This installation package could not be opened. Verify that the package exists and that you can access it, or contact the application vendor to verify that this is a valid Windows Installer package."},
    {3010, "The requested operation is successful. Changes will not be effective until the system is rebooted."},
};

}  // namespace

uint32_t lastError() { return t_lastError; }

void setLastError(uint32_t code) { t_lastError = code; }

// Several errno values share one code, so the mapping cannot be reversed: EACCES, EPERM, EROFS and
// EISDIR all become kErrorAccessDenied. Pass errno before another call can change it.
uint32_t winErrorFromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kErrorAccessDenied;
    case EBUSY:
    case ETXTBSY:
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so adding an EAGAIN case would be a
    // duplicate label.
    case EWOULDBLOCK: return kErrorSharingViolation;
    case EEXIST: return kErrorFileExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EBADF: return kErrorInvalidHandle;
    case EXDEV: return 17;
    case EINVAL: return kErrorInvalidParameter;
    case ETIMEDOUT: return kErrorTimeout;
    case ENOEXEC: return 193;
    default: return 1;  // ERROR_INVALID_FUNCTION: nothing closer exists
  }
}

// A code without a row still gives a message: 1056 yields "Unknown error 1056." with the same line
// ending as the listed ones.
std::string systemMessage(uint32_t code) {
  for (const MessageRow& row : kMessages) {
    if (row.code == code) return std::string(row.text) + "\r\n";
  }
  return "Unknown error " + std::to_string(code) + ".\r\n";
}

}  // namespace zv::platform
