#pragma once

namespace platform {

// Gives the pages that the allocator holds free back to the system, in every arena: glibc's allocator
// returns only the top of its main heap by itself, and keeps the rest of what a burst of clients made it
// hold (a flood of pipelined requests, thousands of connections ended at once) long after it was freed.
// Each arena is locked while it is looked through (a few milliseconds for a heap of many free pieces), so
// a periodic thread off the event loops calls it, not a loop. A sanitizer's allocator is not glibc's, and
// this does nothing for it.
void giveFreeMemoryBack();

}  // namespace platform
