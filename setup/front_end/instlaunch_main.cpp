/*
 * Hands the process arguments to instlaunchMain, which ends the process itself.
 */
#include "setup/front_end/main_flow.h"

int main(int argc, char** argv) { zv::setup::instlaunchMain(argc, argv); }
