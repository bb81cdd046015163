#include "common/LeakCheck.h"

#if ZELK_LEAK_CHECKS

#include <sanitizer/lsan_interface.h>

#include <cstdlib>
#include <thread>

namespace {

// A thread of its own allocates the block and ends, so that no copy of the pointer stays behind on a
// stack or in a register the check reads.
void plantLeakWhenAsked() {
    if (std::getenv("ZELK_TEST_PLANT_LEAK") == nullptr) return;
    std::thread([] {
        char* volatile lost = new char[64];
        lost[0] = 1;
    }).join();
}

}  // namespace

int statusAfterLeakCheck(int status) {
    plantLeakWhenAsked();
    return __lsan_do_recoverable_leak_check() != 0 ? kLeakFoundStatus : status;
}

#else

int statusAfterLeakCheck(int status) { return status; }

#endif
