#include "common/Log.h"

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <mutex>

namespace {

// What the log functions keep of their own. It is made on first use and never destroyed: threads may
// still log while the process exits, after log4cpp's static destructors freed the root category and its
// appenders. So the exit ends the log first (endLog), and from then on every call is dropped, touching
// nothing of the library's.
struct LogFrontEnd {
    explicit LogFrontEnd(log4cpp::Category& rootCategory)
        : root(rootCategory), threshold(rootCategory.getChainedPriority()) {}

    log4cpp::Category& root;  // looked up once: the library finds it by name under a lock of its own
    // The root's priority as the library's level checks read it. A line below it (the debug lines of every
    // request, as a rule) is dropped here, before the lock and without reading the library's objects,
    // which may be gone: the loops serving requests must not queue on the lock for lines nobody writes.
    std::atomic<int> threshold;
    // log4cpp's appenders are not safe against concurrent writes; one lock for the whole process keeps
    // every line whole.
    std::mutex mutex;
    bool ended = false;  // guarded by mutex
};

LogFrontEnd& frontEnd() {
    static LogFrontEnd* const front = [] {
        auto* made = new LogFrontEnd(log4cpp::Category::getRoot());
        // Registered once the library has made its root category, so that it runs before the library's
        // destructors free it (exit calls them in the reverse order of their registration).
        std::atexit(endLog);
        return made;
    }();
    return *front;
}

// The library checks the priority again when it writes a line, under the lock; this check only spares
// the lock.
bool belowThreshold(const LogFrontEnd& front, log4cpp::Priority::Value priority) {
    return front.threshold.load(std::memory_order_relaxed) < priority;
}

void logFormatted(log4cpp::Priority::Value priority, const char* format, va_list arguments) {
    LogFrontEnd& front = frontEnd();
    if (belowThreshold(front, priority)) return;
    std::lock_guard<std::mutex> lock(front.mutex);
    if (!front.ended) front.root.logva(priority, format, arguments);
}

void logText(log4cpp::Priority::Value priority, const std::string& text) {
    LogFrontEnd& front = frontEnd();
    if (belowThreshold(front, priority)) return;
    std::lock_guard<std::mutex> lock(front.mutex);
    if (!front.ended) front.root.log(priority, text);
}

}  // namespace

void takeRootLogPriority() {
    LogFrontEnd& front = frontEnd();
    front.threshold.store(front.root.getChainedPriority(), std::memory_order_relaxed);
}

void endLog() {
    LogFrontEnd& front = frontEnd();
    std::lock_guard<std::mutex> lock(front.mutex);
    if (front.ended) return;
    front.ended = true;
    // Closes every appender: a file appender's lines are in its file, and no descriptor stays open.
    log4cpp::Category::shutdown();
}

#define ZELK_LOG_FORMATTED(priority)                 \
    va_list arguments;                               \
    va_start(arguments, format);                     \
    logFormatted(priority, format, arguments);       \
    va_end(arguments)

void logDebug(const char* format, ...) { ZELK_LOG_FORMATTED(log4cpp::Priority::DEBUG); }
void logInfo(const char* format, ...) { ZELK_LOG_FORMATTED(log4cpp::Priority::INFO); }
void logWarn(const char* format, ...) { ZELK_LOG_FORMATTED(log4cpp::Priority::WARN); }
void logError(const char* format, ...) { ZELK_LOG_FORMATTED(log4cpp::Priority::ERROR); }

void logDebugText(const std::string& text) { logText(log4cpp::Priority::DEBUG, text); }
void logInfoText(const std::string& text) { logText(log4cpp::Priority::INFO, text); }
void logWarnText(const std::string& text) { logText(log4cpp::Priority::WARN, text); }
void logErrorText(const std::string& text) { logText(log4cpp::Priority::ERROR, text); }
