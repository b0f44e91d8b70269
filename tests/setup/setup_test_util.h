// Helpers shared by the setup tests: files on the mapped drives, the
// current install log's text, a fixed log clock and a sleeper that only
// records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "setup/common/install_log.h"

namespace zv::test {

std::string hostOf(const std::string& winPath);
void putFile(const std::string& winPath, const std::string& content);
std::string readFile(const std::string& winPath);
bool exists(const std::string& winPath);

// The text of the open run's install log.
std::string installLogText();
// Its lines without their stamps ("[....] " cut off), split at CR LF.
std::vector<std::string> installLogLines();
// True when some line of the log equals `line`.
bool logHasLine(const std::string& line);

// Sets the log clock to a fixed time that tests move.
void fixLogClock(setup::LocalTime t);
setup::LocalTime& fixedLogTime();

// A sleeper that returns at once and records every wait.
void recordSleeps();
std::vector<uint32_t>& recordedSleeps();

// Puts the test child program at `winPath`.
void installTestChild(const std::string& winPath);

}  // namespace zv::test
