#pragma once

// The network library never writes the log itself: it hands each message with a level (1 debug,
// 2 info, 3 warn, 4 error) to one sink. Until start-up installs its own, the sink writes through
// common/Log.h. The sink is called from every library thread at once and must be safe for that.

using NetLogSink = void (*)(int level, const char* text);

// Installed by start-up before it binds the first network service.
void setNetLogSink(NetLogSink sink);

void netLogDebug(const char* text);
void netLogInfo(const char* text);
void netLogWarn(const char* text);
void netLogError(const char* text);

// Inside a catch block only: what the exception being handled says, or "unknown exception"; the text
// lives until the catch block ends. Never throws.
const char* currentExceptionText();

// Whether a socket's error says only that the peer went away (it closed or reset the connection): an
// ordinary hang-up, which is logged at debug level.
bool isPeerHangUp(int error);

// Formats a message (one line, no trailing newline) and hands it to the sink at the given level.
void netLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
