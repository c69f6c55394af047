/*
 * Runs HelperMain with test or production settings, chosen at compile time.
 */
#include "cmd/vesk-helper/startup.h"

int main(int argc, char **argv) {
#ifdef VESK_TESTBUILD
  return vesk::HelperMain(argc, argv, vesk::TestBuildSettings());
#else
  return vesk::HelperMain(argc, argv, vesk::ProductionSettings());
#endif
}
