#pragma once

#include <mutex>

// The two process-wide mutexes of the configuration records, created on first use and never destroyed
// (threads may still use them while the process exits).
//
// configMutex guards the live-channel store, the writers of the conf/ XML files and the savers of the
// settings. It is not recursive: code that holds it must not call the live-channel store's load or get.
std::mutex& configMutex();
// recordListMutex is held while a list of a configuration record (outputs, forward URLs, replacement
// windows, play-list bounds) is copied.
std::mutex& recordListMutex();
