/*
 * Runs the recording manager. The constructor wires the shared channel table and started-task
 * store into the watcher, controller and uploader. runKeepAlive spawns one looping thread per pass
 * and then pings the server on the calling thread, while each loop waits for the first "ok" before
 * its first pass. Every sleep waits on one condition variable, so stop() wakes all loops at once,
 * and the destructor then joins them.
 */
#include "archive/ArchiveProgram.h"

#include "common/Log.h"
#include "common/SendCommandClient.h"
#include "platform/TestPeriods.h"

#include <chrono>
#include <exception>

namespace {

// The record index lies in the program folder as recordIndex; the other fields are copied from the
// startup settings.
RecordUploader::Settings uploaderSettings(const ArchiveSettings& settings) {
    RecordUploader::Settings uploader;
    uploader.indexFolder = settings.rootFolder + "recordIndex";
    uploader.adminPort = settings.adminPort;
    uploader.shareData = settings.shareData;
    uploader.webServiceUrl = settings.webServiceUrl;
    return uploader;
}

}  // namespace

// Members are built in declaration order, so settings_ is already moved in when the later
// initialisers read it, and table_ and store_ exist before the watcher and controller take
// references to them.
ArchiveProgram::ArchiveProgram(ArchiveSettings settings)
    : settings_(std::move(settings)),
      store_(settings_.rootFolder + "conf/zelkarchiveTask.xml"),
      watcher_(settings_.rootFolder + "conf/zelkarchive.xml", table_, store_),
      controller_(settings_.adminPort, table_, store_),
      uploader_(uploaderSettings(settings_)) {}

ArchiveProgram::~ArchiveProgram() {
    // Without stop() first, the loops never end and join would block forever.
    stop();
    for (std::thread& worker : workers_) worker.join();
}

bool ArchiveProgram::keepAliveOnce() {
    const std::string reply = SendCommandClient("127.0.0.1", settings_.adminPort).send("GetPlugName", "zelkarchive.exe");
    if (reply != "ok") return false;
    // Once set, the flag stays set: a later failed keep-alive ends runKeepAlive but does not hold
    // back the workers.
    serverReady_ = true;
    return true;
}

void ArchiveProgram::runKeepAlive() {
    // The scheduling threads start before the first answer and wait for it, in this order.
    workers_.emplace_back([this] { runLoop(RecordController::kPeriodMs, &ArchiveProgram::recordControlPass); });
    workers_.emplace_back([this] { runLoop(ScheduleWatcher::kPeriodMs, &ArchiveProgram::scheduleWatchPass); });
    if (uploader_.enabled()) {
        workers_.emplace_back([this] { runLoop(RecordUploader::kPeriodMs, &ArchiveProgram::recordUploadPass); });
    }
    const int periodMs = static_cast<int>(platform::periodMs("ZELK_TEST_KEEPALIVE_MS", kKeepAlivePeriodMs));
    while (keepAliveOnce()) {
        // A stop during the sleep returns at once instead of sending another keep-alive.
        if (!sleepMs(periodMs)) return;
    }
}

void ArchiveProgram::stop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    // The flag is set under the mutex, so a waiter checking its predicate cannot miss it even
    // though the notify comes after the lock is released.
    stopWake_.notify_all();
}

bool ArchiveProgram::sleepMs(int ms) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    // wait_for with a predicate returns the predicate's value, true on stop, so the negation means
    // the full time passed without a stop.
    return !stopWake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

bool ArchiveProgram::waitUntilReady() {
    // Polls instead of waiting for a signal, because keepAliveOnce sets the flag without
    // notifying.
    while (!serverReady_) {
        if (!sleepMs(kReadyPollMs)) return false;
    }
    return true;
}

void ArchiveProgram::runLoop(int periodMs, void (ArchiveProgram::*pass)()) {
    // The do-while runs the first pass right after the server is ready, without first waiting a
    // period.
    if (!waitUntilReady()) return;
    do {
        // A failed pass (a file that cannot be read, a reply that cannot be used) is the next pass's
        // to retry: nothing ends the thread but stop().
        try {
            (this->*pass)();
        } catch (const std::exception& error) {
            logWarn("zelkarchive pass failed: %s", error.what());
        }
    } while (sleepMs(periodMs));
}
