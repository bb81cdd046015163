#pragma once

// The leak check of the sanitizer builds at a program's end. The programs end with _exit, which skips
// the check AddressSanitizer makes when a process exits, so they make it themselves first.

// Whether this build checks for leaks: the AddressSanitizer builds, whose LeakSanitizer does.
#if defined(__SANITIZE_ADDRESS__)
#define ZELK_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELK_LEAK_CHECKS 1
#endif
#endif
#ifndef ZELK_LEAK_CHECKS
#define ZELK_LEAK_CHECKS 0
#endif

// The exit status of a program whose leak check found leaked memory (LeakSanitizer's own exit code); its
// report is on standard error. The tests' program fixtures fail on it.
constexpr int kLeakFoundStatus = 23;

// The status a program that ends with `status` exits with: kLeakFoundStatus when the leak check finds
// memory that nothing points to any more, else `status`. Threads that still run hold what they point
// to. Without leak checks in the build, or with LeakSanitizer's detect_leaks=0, `status`.
//
// For the tests, ZELK_TEST_PLANT_LEAK in the environment makes the program lose one block just before
// the check, so that a test can see the check run and its fixture fail on what the check finds.
int statusAfterLeakCheck(int status);
