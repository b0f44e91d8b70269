// Installs the controller layer of linkserv_vector (the CAN controllers
// over the Vector device; no K-line, no battery voltage) into the engine's
// operation tables.
#pragma once

void CTRL_vInstallVector();
