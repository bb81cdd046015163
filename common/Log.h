#pragma once

#include <cstdint>
#include <string>

// The logging functions of the whole code base. They write to log4cpp's root category, whose appenders
// the start-up configures, and serialise all calls so that lines from different threads never mix.
// The format functions take printf conversions; the text functions log their argument as it stands.

void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));

void logDebugText(const std::string& text);
void logInfoText(const std::string& text);
void logWarnText(const std::string& text);
void logErrorText(const std::string& text);

// The log functions drop a line below the root category's priority before anything else: they take
// that priority when the log is first used and again from this call, which code that sets the root's
// priority makes afterwards (the log set-up, tests).
void takeRootLogPriority();

// Ends the log: every appender is closed, so what was logged is in its files, and from then on the log
// functions write nothing. Ending the process calls it (endProcess, and exit before log4cpp's own
// objects are destroyed), so that a thread which still logs then does no harm.
void endLog();

// How log lines name an object: its address as the "%d" of the lines that say "%d" (low 32 bits).
inline int logIdentity(const void* object) { return static_cast<int>(reinterpret_cast<uintptr_t>(object)); }
