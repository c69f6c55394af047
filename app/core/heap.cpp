/*
 * Trims glibc's heap on request and counts the requests, also where trimming is unavailable.
 */
#include "core/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quillon {

namespace {
int returns = 0;
}

void returnFreedHeap() {
  ++returns;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

int heapReturnCount() { return returns; }

}  // namespace quillon
