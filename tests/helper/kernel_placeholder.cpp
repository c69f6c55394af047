// A trivial stand-in for the kernel executable: it runs until it is signalled.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
