// The library's entry in the registry store: "Library" under the product key
// (its own path) and the sample Module Versions entry; and the package
// version that Initialize logs, read from the version text embedded in the
// library file that "Library" names.
#pragma once

#include <string>

#include "device_tools/locate/zelvornlocate.h"

namespace zv::locate {

ZV_HRESULT RegisterLibrary();
ZV_HRESULT UnregisterLibrary();

// The path of the loaded library file ("" when it cannot be found).
std::string OwnLibraryPath();
// The FileVersion text of the library file named by "Library", commas
// turned into dots and blanks dropped; "" on any failure.
std::string PackageVersion();
// The version text embedded in `file`, as written there; "" when none.
std::string FileVersionOf(const std::string& file);

}  // namespace zv::locate
