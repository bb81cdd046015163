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

void logFormatted(log4cpp::Priority::Value priority, const char* format, va_list arguments) {
    std::lock_guard<std::mutex> lock(logMutex());
    log4cpp::Category::getRoot().logva(priority, format, arguments);
}

void logText(log4cpp::Priority::Value priority, const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex());
    log4cpp::Category::getRoot().log(priority, text);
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
