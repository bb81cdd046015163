/*
 * Sends every library log message through one function pointer held atomically, so start-up can
 * swap it while other threads log; netLog formats into a stack buffer before handing the text on.
 */
#include "netlib/NetLog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <exception>

#include "common/Log.h"

namespace {
void writeToServerLog(int level, const char* text) {
    switch (level) {
        case 1: logDebugText(text); break;
        case 2: logInfoText(text); break;
        case 3: logWarnText(text); break;
        // Level 4 and any level outside 1 to 3 are written as errors.
        default: logErrorText(text); break;
    }
}

std::atomic<NetLogSink> currentSink{&writeToServerLog};
}  // namespace

// Null restores the default, so the loaded sink is never null and every caller calls it unchecked.
void setNetLogSink(NetLogSink sink) { currentSink.store(sink != nullptr ? sink : &writeToServerLog); }

void netLogDebug(const char* text) { currentSink.load()(1, text); }
void netLogInfo(const char* text) { currentSink.load()(2, text); }
void netLogWarn(const char* text) { currentSink.load()(3, text); }
void netLogError(const char* text) { currentSink.load()(4, text); }

bool isPeerHangUp(int error) { return error == 0 || error == EPIPE || error == ECONNRESET; }

void netLog(int level, const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    // A message longer than 1023 characters is cut off there, not refused.
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    currentSink.load()(level, text);
}

const char* currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}
