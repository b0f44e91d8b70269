// The K-line layers of linkserv_j2534 and the engine-step hooks that drive
// them (the K-line base's step, the KWP2000 task and the KW1281 input).
#pragma once

void KWP2000_vInstall();
void KW1281_vInstall();
// Installs both K-line layers and their step hooks.
void KLINE_vInstallLayers();
// The K-line tasks of one engine step.
void KLINE_vTasks();
