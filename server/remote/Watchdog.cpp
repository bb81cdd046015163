#include "server/remote/Watchdog.h"

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "server/core/RootFolder.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

namespace {

std::atomic<bool> started{false};

// The one place where a program name of the configuration becomes a file name on this platform.
std::string programFileName(const std::string& name) {
    const std::string suffix = ".exe";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return name.substr(0, name.size() - suffix.size());
    }
    return name;
}

}  // namespace

PluginWatchdog::PluginWatchdog(std::string rootFolder, std::vector<std::string> plugins, int periodMs)
    : rootFolder_(std::move(rootFolder)),
      plugins_(std::move(plugins)),
      periodMs_(periodMs),
      knownPids_(plugins_.size(), 0) {}

void PluginWatchdog::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        checkOnce();
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(periodMs_), [this] { return stopping_; });
    }
}

void PluginWatchdog::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void PluginWatchdog::checkOnce() {
    for (size_t i = 0; i < plugins_.size(); ++i) {
        const std::string path = rootFolder_ + programFileName(plugins_[i]);
        if (::access(path.c_str(), F_OK) != 0) continue;
        // Only a process of this very file counts: another server's copy of the program, in another
        // folder, serves that server.
        int& known = knownPids_[i];
        if (ServerUtil::isProcessOfProgram(known, path)) continue;
        known = ServerUtil::findProcessOfProgram(path);
        if (known != 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        logDebug("start exe %s", path.c_str());
        known = ServerUtil::startProcess({path, "zlk"});
    }
}

const std::vector<std::string>& watchdogPlugins() {
    static const std::vector<std::string> plugins{"zelkrelay.exe", "zelkarchive.exe"};
    return plugins;
}

bool watchdogStarted() { return started.load(); }

namespace {

// The process's watchdog, made by whichever comes first of its thread and the stop. Never destroyed: its
// thread may still run while the process exits.
PluginWatchdog& processWatchdog() {
    static auto* watchdog = new PluginWatchdog(rootFolder(), watchdogPlugins(), PluginWatchdog::kPeriodMs);
    return *watchdog;
}

}  // namespace

void pluginWatchdogThread() {
    started = true;
    processWatchdog().run();
}

void stopPluginWatchdog() { processWatchdog().stop(); }
