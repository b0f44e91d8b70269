// The protocol layers of the CAN and K-line links, installed into the
// engine's operation tables and the controller layer's handler table.
#pragma once

// Installs every protocol layer of this build. Run once before the engine
// starts.
void PROT_vInstallLayers();
