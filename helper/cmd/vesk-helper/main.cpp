#include "cmd/vesk-helper/paths.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string selfPath(const char *argv0) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string supportRoot = VESK_SUPPORT_ROOT;
#ifdef VESK_TESTBUILD
  const char *root = std::getenv("VESK_TEST_SUPPORT_ROOT");
  if (root == nullptr || root[0] != '/') {
    std::fprintf(stderr, "vesk-helper-testbuild: VESK_TEST_SUPPORT_ROOT must be an absolute path\n");
    return 1;
  }
  supportRoot = root;
#endif
  auto paths = vesk::BuildPaths(supportRoot, VESK_SUPPORT_DIR_NAME, VESK_CORE_BIN_NAME, selfPath(argv[0]));
  if (argc == 2 && std::strcmp(argv[1], "-print-paths") == 0) {
    for (const auto &[key, value] : vesk::PrintablePaths(paths)) std::printf("%s=%s\n", key.c_str(), value.c_str());
    return 0;
  }
  std::fprintf(stderr, "vesk-helper: the daemon is not built yet\n");
  return 1;
}
