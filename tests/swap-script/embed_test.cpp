/*
 * Checks that the script text built into the app equals the script file byte for byte.
 */
#include "update/mac_swap_script.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

TEST(Smoke, Embedded) {
  std::ifstream in(QUILLON_SWAP_SCRIPT, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_EQ(quillon::kMacSwapScript, s.str());
}
