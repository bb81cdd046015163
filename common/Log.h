#pragma once

#include <cstdint>
#include <string>

// The logging functions of the whole code base. They write to log4cpp's root category, whose appenders
// the start-up configures. Lines from different threads never mix: until startLogWriter(), each call
// writes its line itself under one lock for the whole process; after it, the call queues the line for
// the writer thread and returns without waiting for the disk (common/LogWriter.h).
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

// From now on the log's lines are written by a thread of its own, "log-writer": a thread that logs never
// waits for the log's disk, which may stall (a network mount that stops answering). At most 4 MiB of lines
// wait; beyond that lines are dropped, and a WARN line says how many. Lines still queued when the process
// crashes are lost. Call it once the log is configured; if the system refuses the thread, an ERROR line
// says so and the log stays as it was.
void startLogWriter();

// Ends the log: what is queued for the writer is written, waiting for it at most 1 s; then every appender
// is closed, so what was logged is in its files. From then on the log functions write nothing. A writer
// still in a write after that second holds the appenders: they are left open, and the writer stops once
// its write returns. Ending the process calls it (endProcess, and exit before log4cpp's own objects are
// destroyed, which there waits for such a writer), so that a thread which still logs then does no harm.
void endLog();

// How log lines name an object: its address as the "%d" of the lines that say "%d" (low 32 bits).
inline int logIdentity(const void* object) { return static_cast<int>(reinterpret_cast<uintptr_t>(object)); }
