// The workers of the six custom actions; each returns the action's result.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/msi/msi_api.h"

namespace zv::kelvaneca {

// ReadIni (pathFlag false) and ReadPathFromIni (true).
uint32_t ReadIniEntry(MSIHANDLE install, bool pathFlag);
// WriteIni (pathFlag false) and WritePathToIni (true).
uint32_t WriteIniEntry(MSIHANDLE install, bool pathFlag);

uint32_t DeleteFolderTreeAction(MSIHANDLE install);
uint32_t DeleteFileWithWildCardAction(MSIHANDLE install);
// Deletes the files (not folders) that match the last component of
// `pattern` in its folder; false when there is no folder or a deletion failed.
bool DeleteMatchingFiles(MSIHANDLE install, std::u16string_view pattern);

}  // namespace zv::kelvaneca
