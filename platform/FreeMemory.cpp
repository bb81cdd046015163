/*
 * Calls glibc's malloc_trim with no padding kept at the heap top.
 */
#include "platform/FreeMemory.h"

#include <malloc.h>

namespace platform {

void giveFreeMemoryBack() { malloc_trim(0); }

}  // namespace platform
