/*
 * Hands the arguments after the program name to ZelvornSetMain.
 */
#include <string>
#include <vector>

#include "device_tools/discovery/service_installer.h"

int main(int argc, char** argv) {
  return zv::device::ZelvornSetMain(std::vector<std::string>(argv + 1, argv + argc));
}
