/*
 * Has glibc serve allocations of at least kOwnMappingBytes by mmap.
 */
#include "platform/LargeBlocks.h"

#include <malloc.h>

namespace platform {

void mapLargeBlocksOnTheirOwn() { mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes); }

}  // namespace platform
