#include "common/Log.h"

#include "common/LogWriter.h"
#include "common/RootLogChange.h"

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace {

// How much of the log may wait for its writer: tens of thousands of lines of 100 to 200 bytes, minutes of
// what a busy server logs at INFO, so that a disk that pauses for seconds, or a burst (every connection
// of a stopped stream saying why it closed) loses nothing; little beside what the server's buffers hold,
// and less than one log file (rolled at 10 MB).
constexpr size_t kLogQueueBytes = 4 * 1024 * 1024;

// How long the end of the log waits for the writer: the server's stop keeps this much of its time limit
// for it (zelkhub/ServerStop.h), and must end even when the log's disk does not answer.
constexpr std::chrono::milliseconds kEndWait{1000};

// What the log functions keep of their own. It is made on first use and never destroyed: threads may
// still log while the process exits, after log4cpp's static destructors freed the root category and its
// appenders. So the exit ends the log first (endLog), and from then on every call is dropped, touching
// nothing of the library's.
struct LogFrontEnd {
    explicit LogFrontEnd(log4cpp::Category& rootCategory)
        : root(rootCategory), threshold(rootCategory.getChainedPriority()) {}

    log4cpp::Category& root;  // looked up once: the library finds it by name under a lock of its own
    // The root's priority as the library's level checks read it. A line below it (the debug lines of every
    // request, as a rule) is dropped here, before any lock and without reading the library's objects,
    // which may be gone: the loops serving requests must not queue on a lock for lines nobody writes.
    std::atomic<int> threshold;
    // Until the writer is on, log4cpp's appenders are called by the threads that log, under this lock for
    // the whole process, which keeps every line whole. It also orders the writer's start and the end.
    std::mutex mutex;
    bool ended = false;            // guarded by mutex
    bool appendersClosed = false;  // guarded by mutex
    // Set once, under mutex, by startLogWriter; read without it by every log call. Never destroyed, for
    // the same reason as this object.
    std::atomic<LogWriter*> writer{nullptr};
};

void closeAppenders(LogFrontEnd& front) {
    // Closes every appender: a file appender's lines are in its file, and no descriptor stays open.
    log4cpp::Category::shutdown();
    front.appendersClosed = true;
}

// The end of the log as exit() runs it. The library's destructors, which run next, free the appenders,
// and first take the root's lock of its appenders, which a write in progress holds: they wait for a writer
// stuck in a write anyway. Waiting for it here costs no more, and keeps it off the freed objects: once out
// of its write it writes nothing more. endProcess ends with _exit instead, and never waits for it.
void endLogAtExit();

LogFrontEnd& frontEnd() {
    static LogFrontEnd* const front = [] {
        auto* made = new LogFrontEnd(log4cpp::Category::getRoot());
        // Registered once the library has made its root category, so that it runs before the library's
        // destructors free it (exit calls them in the reverse order of their registration).
        std::atexit(endLogAtExit);
        return made;
    }();
    return *front;
}

void endLogAtExit() {
    endLog();
    LogFrontEnd& front = frontEnd();
    std::lock_guard<std::mutex> lock(front.mutex);
    if (front.appendersClosed) return;
    front.writer.load(std::memory_order_relaxed)->waitUntilStopped();
    closeAppenders(front);
}

// The library checks the priority again when it writes a line; this check only spares the work.
bool belowThreshold(const LogFrontEnd& front, log4cpp::Priority::Value priority) {
    return front.threshold.load(std::memory_order_relaxed) < priority;
}

void logMessage(LogFrontEnd& front, log4cpp::Priority::Value priority, const std::string& message) {
    LogWriter* writer = front.writer.load(std::memory_order_acquire);
    if (writer == nullptr) {
        std::lock_guard<std::mutex> lock(front.mutex);
        // The writer may have been turned on while this call waited for the lock.
        writer = front.writer.load(std::memory_order_relaxed);
        if (writer == nullptr) {
            if (!front.ended) front.root.log(priority, message);
            return;
        }
    }
    writer->queue(priority, message);
}

std::string formatted(const char* format, va_list arguments) {
    char shortText[256];
    va_list firstPass;
    va_copy(firstPass, arguments);
    const int length = std::vsnprintf(shortText, sizeof(shortText), format, firstPass);
    va_end(firstPass);
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < sizeof(shortText)) return std::string(shortText, static_cast<size_t>(length));
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    return text;
}

void logFormatted(log4cpp::Priority::Value priority, const char* format, va_list arguments) {
    LogFrontEnd& front = frontEnd();
    if (belowThreshold(front, priority)) return;
    logMessage(front, priority, formatted(format, arguments));
}

void logText(log4cpp::Priority::Value priority, const std::string& text) {
    LogFrontEnd& front = frontEnd();
    if (belowThreshold(front, priority)) return;
    logMessage(front, priority, text);
}

}  // namespace

void takeRootLogPriority() {
    LogFrontEnd& front = frontEnd();
    front.threshold.store(front.root.getChainedPriority(), std::memory_order_relaxed);
}

void changeRootLog(const std::function<void(log4cpp::Category& root)>& change) {
    LogFrontEnd& front = frontEnd();
    std::lock_guard<std::mutex> lock(front.mutex);
    change(front.root);
    front.threshold.store(front.root.getChainedPriority(), std::memory_order_relaxed);
}

void startLogWriter() {
    LogFrontEnd& front = frontEnd();
    int refused = 0;
    {
        std::lock_guard<std::mutex> lock(front.mutex);
        if (front.ended || front.writer.load(std::memory_order_relaxed) != nullptr) return;
        try {
            front.writer.store(new LogWriter(front.root, kLogQueueBytes), std::memory_order_release);
        } catch (const std::system_error& error) {
            refused = error.code().value();
        }
    }
    if (refused != 0) logError("log-writer create error %d: the threads that log write their lines", refused);
}

void endLog() {
    LogFrontEnd& front = frontEnd();
    std::lock_guard<std::mutex> lock(front.mutex);
    if (front.ended) return;
    front.ended = true;
    LogWriter* writer = front.writer.load(std::memory_order_relaxed);
    // A writer stuck in a write holds the appenders: they are left open, and the writer in its write.
    if (writer != nullptr && !writer->end(kEndWait)) return;
    closeAppenders(front);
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
