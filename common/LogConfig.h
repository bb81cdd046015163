#pragma once

#include <functional>
#include <string>

// The log set-up shared by the programs: each points the file appender of its log4cpp properties file at
// its own log in its program folder, then configures log4cpp from that file.

enum class BlankLines { Keep, Drop };

enum class LogConfigRewrite {
    Rewritten,     // the file now names `logFile`
    AlreadyThere,  // the line already named it: the file was not touched
    CannotRead,    // no such file, or not readable: nothing was changed
    CannotWrite,   // the new text could not be published: the old file stays
};

// Replaces the line that holds "log4j.appender.FILE.fileName" by
// "log4j.appender.FILE.fileName=" + `logFile`; every other line, comment and the order stay, each line
// ending with "\n" (BlankLines::Drop leaves out empty lines). A file whose line already holds that whole
// text is left untouched. The file is republished atomically.
LogConfigRewrite rewriteLogConfig(const std::string& path, const std::string& logFile, BlankLines blankLines);

// Configures log4cpp from the properties file at `path`. When it cannot be used, the log goes to the
// console, with a warning there.
void configureLogFromFile(const std::string& path);

// How a companion program comes to its end at SIGINT or SIGTERM.
enum class StopSignals {
    kEndAtOnce,        // startCompanionProgram sees to it (endOnStopSignal with nothing to do first)
    kEndAfterItsWork,  // the program calls endOnStopSignal itself, once the work it ends first exists
};

// The start of a companion program (zelkrelay, zelkarchive) in its program folder `root`: SIGPIPE is
// ignored, crashes leave a dump in "dump/", the log goes to "logs/<program>.log" as
// "conf/log4j-<program>.properties" says, and SIGINT or SIGTERM end the program as `stopSignals` says.
// False when the crash-dump handler could not be installed (the caller logs it, once the log is set up).
// First in main, before any thread starts (platform/StopSignal.h).
[[nodiscard]] bool startCompanionProgram(const std::string& root, const std::string& program,
                                         StopSignals stopSignals = StopSignals::kEndAtOnce);

// From the first SIGINT or SIGTERM on (one that came before the call too), on a thread of its own: the log
// line "stopping: <signal> received, the program ends", then `first` (when given) with the signal's name
// ("SIGTERM"), then the end of the program with status 0; a second signal ends it at once. `first` must
// keep a bound of its own. Once in a program. When the signals could not be taken (startCompanionProgram
// said so), they end the program by themselves and `first` never runs.
void endOnStopSignal(std::function<void(const char* signalName)> first);
