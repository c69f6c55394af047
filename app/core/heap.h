// The allocator keeps what a build frees for its own later use; once a page
// stands and the app idles, that is resident memory nobody uses.
#pragma once

namespace quillon {

// Hands the allocator's free pages back to the system (glibc's malloc_trim;
// elsewhere nothing). A walk over the free lists: a millisecond or two.
void returnFreedHeap();

// How often returnFreedHeap ran in this process (tests).
int heapReturnCount();

}  // namespace quillon
