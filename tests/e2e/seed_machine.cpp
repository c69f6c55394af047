// e2e-seed-machine <folder>: seeds a simulated machine (the kit's typical Mac)
// into <folder>, for a stack started by hand or by scripts/lib/demo-stack.
#include "fakesys_state.h"

#include <cstdio>
#include <exception>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e-seed-machine <folder>\n");
    return 2;
  }
  try {
    fakesys::Root(argv[1]).save(fakesys::typicalMac());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "e2e-seed-machine: %s\n", e.what());
    return 1;
  }
  return 0;
}
