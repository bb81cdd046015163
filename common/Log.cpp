#include "common/Log.h"

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

#include <cstdarg>
#include <mutex>

namespace {

// log4cpp's appenders are not safe against concurrent writes; one lock for the whole process keeps
// every line whole. It is never destroyed, so threads may still log while the process exits.
std::mutex& logMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// The root category, looked up once: the library finds it by name under a lock of its own. It lives
// as long as the process.
log4cpp::Category& root() {
    static log4cpp::Category& category = log4cpp::Category::getRoot();
    return category;
}

// A line below the root's priority (the debug lines of every request, as a rule) is dropped before the
// lock: the loops serving requests must not queue on it for lines nobody writes. The priority is read
// as the library's own level checks read it.
void logFormatted(log4cpp::Priority::Value priority, const char* format, va_list arguments) {
    if (!root().isPriorityEnabled(priority)) return;
    std::lock_guard<std::mutex> lock(logMutex());
    root().logva(priority, format, arguments);
}

void logText(log4cpp::Priority::Value priority, const std::string& text) {
    if (!root().isPriorityEnabled(priority)) return;
    std::lock_guard<std::mutex> lock(logMutex());
    root().log(priority, text);
}

}  // namespace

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
