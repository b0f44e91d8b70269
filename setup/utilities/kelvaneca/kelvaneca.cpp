// kelvaneca's exports: the six custom actions that the installer package
// calls by name, and an entry point that has nothing to do.
#include <cstdint>

#include "platform/msi/msi_api.h"
#include "setup/utilities/kelvaneca/ca_actions.h"

namespace ca = zv::kelvaneca;

extern "C" {

// Ordinals on Windows: 1 DeleteFileWithWildCard, 2 ReadPathFromIni,
// 3 WritePathToIni, 4 DeleteFolderTree, 5 ReadIni, 6 WriteIni.
uint32_t ReadIni(MSIHANDLE install);
uint32_t ReadPathFromIni(MSIHANDLE install);
uint32_t WriteIni(MSIHANDLE install);
uint32_t WritePathToIni(MSIHANDLE install);
uint32_t DeleteFolderTree(MSIHANDLE install);
uint32_t DeleteFileWithWildCard(MSIHANDLE install);
int DllMain(void* module, uint32_t reason, void* reserved);

uint32_t ReadIni(MSIHANDLE install) { return ca::ReadIniEntry(install, false); }
uint32_t ReadPathFromIni(MSIHANDLE install) { return ca::ReadIniEntry(install, true); }
uint32_t WriteIni(MSIHANDLE install) { return ca::WriteIniEntry(install, false); }
uint32_t WritePathToIni(MSIHANDLE install) { return ca::WriteIniEntry(install, true); }
uint32_t DeleteFolderTree(MSIHANDLE install) { return ca::DeleteFolderTreeAction(install); }
uint32_t DeleteFileWithWildCard(MSIHANDLE install) { return ca::DeleteFileWithWildCardAction(install); }

int DllMain(void*, uint32_t, void*) { return 1; }

}  // extern "C"
