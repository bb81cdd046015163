#pragma once

namespace platform {

// Blocks of kOwnMappingBytes and more are mapped on their own, so that each goes back to the system as
// soon as it is freed. glibc's allocator starts so, but raises the size after each such block is freed,
// up to 32 MiB, and the blocks below it then come from arenas that are not given back: after clients had
// made the server hold gigabytes of unfinished message bodies and were gone, the process kept them.
// Smaller blocks (the bodies of almost every message) are not touched by this. Call once, early in main,
// before other threads start. A sanitizer's allocator ignores it and maps large blocks on its own.
constexpr int kOwnMappingBytes = 1 << 20;
void mapLargeBlocksOnTheirOwn();

}  // namespace platform
