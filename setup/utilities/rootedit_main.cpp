/*
 * Hands the command line to rootEditMain, which ends the process itself.
 */
#include "setup/utilities/rootedit.h"

int main(int argc, char** argv) { zv::setup::rootEditMain(argc, argv); }
