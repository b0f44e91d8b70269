// Checking what the embedded setup left behind and undoing installations:
// the package check, the full check of one installation, the step-by-step
// removal or roll-back with each step's outcome in the install summary, and
// the removal of a package that was only reconfigured.
#pragma once

#include <string>

namespace zv::setup {

bool verifyMSIPackage(bool checkPrevious);
bool verifyInstallation(const std::string& shortName);
// True only when every removal step that was tried succeeded; each step's
// outcome is also in the log and, in unforced runs, in the summary.
bool removeInstallation(const std::string* shortName, bool rollBack, std::string globalDir, std::string localDir,
                        bool force);
bool cleanMSIPackage(const std::string& productCode);
// "{" 8-4-4-4-12 hexadecimal digits "}".
bool isValidProductCode(const std::string& code);

}  // namespace zv::setup
