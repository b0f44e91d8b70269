// The developer tools answer -h and --help with their usage on standard
// output and exit 0, and refuse a bad command line with the usage on
// standard error and exit 2, so that scripts can tell a refused command
// line from a failed operation (exit 1).
#pragma once

#include <cstdint>
#include <filesystem>

namespace zv::tools {

constexpr int kExitUsage = 2;

// True for "-h" and "--help".
bool isHelpOption(const char* arg);

// True when the first argument asks for help.
bool askedForHelp(int argc, char** argv);

// Prints `text` (the usage, ending in a newline): to standard output and 0
// when `help`, else to standard error and kExitUsage.
int showUsage(const char* text, bool help);

// A whole number (decimal, or hexadecimal after 0x) from `min` to `max`;
// false for anything else (empty, a sign or word after it, out of range).
bool numberArg(const char* text, int64_t min, int64_t max, int64_t& out);

// The folder on the way to `target` that stops this user from writing it:
// the nearest folder of its path that exists, when this user may not create
// files in it, or the target's own folder when the target exists and may
// not be written. Empty when nothing on the way stops a write.
std::filesystem::path unwritableFolder(const std::filesystem::path& target);

// After a failed write of `target` (below ZELVORN_ROOT): when a folder on
// its way cannot be written by this user, one line on standard error naming
// it, ZELVORN_ROOT and its default. Nothing otherwise.
void explainUnwritable(const char* tool, const std::filesystem::path& target);

}  // namespace zv::tools
