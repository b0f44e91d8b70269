// zelvornapp: finds Zelvorn devices and serves the device table.
#include "device_tools/discovery/lifetime.h"

int main(int argc, char** argv) { return zv::device::wWinMain(argc, argv); }
