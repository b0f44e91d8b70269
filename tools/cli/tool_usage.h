// The developer tools answer -h and --help with their usage on standard
// output and exit 0, and refuse a bad command line with the usage on
// standard error and exit 2, so that scripts can tell a refused command
// line from a failed operation (exit 1).
#pragma once

namespace zv::tools {

constexpr int kExitUsage = 2;

// True for "-h" and "--help".
bool isHelpOption(const char* arg);

// True when the first argument asks for help.
bool askedForHelp(int argc, char** argv);

// Prints `text` (the usage, ending in a newline): to standard output and 0
// when `help`, else to standard error and kExitUsage.
int showUsage(const char* text, bool help);

}  // namespace zv::tools
