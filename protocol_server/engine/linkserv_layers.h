// Installs the controller layer and the protocol layers of the server
// build into the engine's operation tables (one call at start-up).
#pragma once

void linkserv_vInstallLayers(void);
