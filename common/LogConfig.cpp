/*
 * Sets up a companion program's process: stop signals, a crash dump folder and the log.
 * startCompanionProgram runs the steps in order, pointing the properties file's file appender at
 * "logs/<program>.log" under root through rewriteLogConfig before configureLogFromFile reads it;
 * endOnStopSignal leaves a detached thread that ends the process when a stop signal arrives.
 */
#include "common/LogConfig.h"

#include "common/AtomicFileWrite.h"
#include "common/EndProcess.h"
#include "common/Log.h"
#include "common/ServerUtil.h"
#include "platform/CrashDumpHandler.h"
#include "platform/StopSignal.h"
#include "common/ThreadName.h"

#include <log4cpp/BasicLayout.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/Configurator.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <system_error>
#include <thread>

namespace {

const char kFileNameKey[] = "log4j.appender.FILE.fileName";

// getline leaves the "\r" of a CRLF line, so such a line counts as blank too.
bool isBlank(const std::string& line) { return line.empty() || line == "\r"; }

}  // namespace

void endOnStopSignal(std::function<void(const char* signalName)> first) {
    try {
        // The thread owns `first`; an exception from it is logged, so endProcess(0) still runs.
        std::thread([first = std::move(first)] {
            nameThisThread("stop-signal");
            const int signalNumber = platform::waitForStopSignal();
            const char* name = platform::stopSignalName(signalNumber);
            logInfo("stopping: %s received, the program ends", name);
            try {
                if (first) first(name);
            } catch (const std::exception& error) {
                logError("stopping: %s", error.what());
            }
            endProcess(0);
        }).detach();
    } catch (const std::system_error& notStarted) {
        logWarn("no thread waits for SIGINT and SIGTERM (%s): they end the program at once", notStarted.what());
    }
}

// Copies the file line by line, replacing each line that contains the key with "key=logFile". The
// first line already holding that exact setting returns AlreadyThere and writes nothing; a file
// without the key is still written back.
LogConfigRewrite rewriteLogConfig(const std::string& path, const std::string& logFile, BlankLines blankLines) {
    std::ifstream in(path);
    if (!in) return LogConfigRewrite::CannotRead;
    const std::string newLine = std::string(kFileNameKey) + "=" + logFile;
    std::string text;
    std::string line;
    while (std::getline(in, line)) {
        if (blankLines == BlankLines::Drop && isBlank(line)) continue;
        if (line.find(kFileNameKey) == std::string::npos) {
            text += line + "\n";
            continue;
        }
        if (line.find(newLine) != std::string::npos) return LogConfigRewrite::AlreadyThere;
        text += newLine + "\n";
    }
    return writeFileAtomically(path, text, 0644) ? LogConfigRewrite::Rewritten : LogConfigRewrite::CannotWrite;
}

void configureLogFromFile(const std::string& path) {
    try {
        log4cpp::PropertyConfigurator::configure(path);
    } catch (const log4cpp::ConfigureFailure& failure) {
        std::cerr << "cannot configure the log from " << path << ": " << failure.what()
                  << "; logging to the console" << std::endl;
        auto* console = new log4cpp::OstreamAppender("console", &std::cout);
        console->setLayout(new log4cpp::BasicLayout());
        log4cpp::Category& root = log4cpp::Category::getRoot();
        root.removeAllAppenders();
        root.addAppender(console);
        root.setPriority(log4cpp::Priority::DEBUG);
    }
    // Both paths end here, so the log functions' threshold follows the priority just set.
    takeRootLogPriority();
}

bool startCompanionProgram(const std::string& root, const std::string& program, StopSignals stopSignals) {
    // Before any thread starts, so that every thread has them blocked and only the signal thread takes them.
    const bool stopSignalsInstalled = platform::installStopSignals();
    // Read at once: the calls below may change errno before the warning uses it.
    const int stopSignalsError = errno;
    std::signal(SIGPIPE, SIG_IGN);
    const std::string dumpFolder = root + "dump/";
    ServerUtil::createDirectories(dumpFolder);
    const bool crashHandlerInstalled = platform::installCrashDumpHandler(dumpFolder);
    ServerUtil::createDirectories(root + "logs");
    const std::string logProperties = root + "conf/log4j-" + program + ".properties";
    (void)rewriteLogConfig(logProperties, root + "logs/" + program + ".log", BlankLines::Drop);
    configureLogFromFile(logProperties);
    // Warned only now, so the line reaches the configured log.
    if (!stopSignalsInstalled) {
        logWarn("SIGINT and SIGTERM cannot be handled (%s): they end the program at once",
                std::strerror(stopSignalsError));
    } else if (stopSignals == StopSignals::kEndAtOnce) {
        // A companion program with nothing of its own to finish: its jobs and the recordings it started
        // belong to the server.
        endOnStopSignal(nullptr);
    }
    // Only the crash handler's result reaches the caller.
    return crashHandlerInstalled;
}
