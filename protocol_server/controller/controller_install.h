// Installs the J2534 controller layer (CAN controllers, K-line base,
// battery voltage) into the engine's controller operation table.
#pragma once

void CTRL_vInstallJ2534();
