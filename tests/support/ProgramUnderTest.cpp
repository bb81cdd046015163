/*
 * Wraps a spawned program so that every exit status obtained from it passes through checked(),
 * which turns a leak-check status or a sanitizer report in the program's error file into a test
 * failure. The destructor, running(), wait() and stop() all lead there. Two flags keep each kind
 * of report to one failure per object.
 */
#include "tests/support/ProgramUnderTest.h"

#include "common/LeakCheck.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>

namespace testsupport {
namespace {

// Joins the arguments with single spaces for failure messages: {"a", "b"} gives "a b", and an
// empty list gives "".
std::string commandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& argument : arguments) line += (line.empty() ? "" : " ") + argument;
    return line;
}

}  // namespace

ProgramUnderTest::ProgramUnderTest(const std::vector<std::string>& arguments, const std::string& outputPath,
                                   const std::string& errorPath, const std::vector<std::string>& environment,
                                   const std::string& workingFolder)
    : program_(arguments, outputPath, errorPath, environment, workingFolder),
      commandLine_(commandLine(arguments)),
      errorPath_(errorPath) {}

// A program that already ended is still waited on with a zero timeout so that its status is
// checked; a running one is stopped, and stop() checks through wait().
ProgramUnderTest::~ProgramUnderTest() {
    if (program_.running()) {
        stop();
    } else {
        checked(program_.wait(0));
    }
}

bool ProgramUnderTest::running() {
    if (program_.running()) return true;
    checked(program_.wait(0));
    return false;
}

int ProgramUnderTest::wait(int timeoutMs) { return checked(program_.wait(timeoutMs)); }

int ProgramUnderTest::stop() {
    program_.signal(SIGTERM);
    return wait(kStopMs);
}

// Returns the status unchanged. The destructor, running() and wait() may each pass a status here,
// so the flags make each report fail the test at most once.
int ProgramUnderTest::checked(int status) {
    if (status == kLeakFoundStatus && !leakReported_) {
        leakReported_ = true;
        ADD_FAILURE() << commandLine_ << " ended with status " << status << ": its leak check found leaked memory\n"
                      << readWholeFile(errorPath_);
    }
    // -1 means the program still ran, so the error file is scanned only after an end; the markers
    // of both sanitizers are searched.
    if (status != -1 && !sanitizerReported_) {
        const std::string errors = readWholeFile(errorPath_);
        if (errors.find("ERROR: AddressSanitizer") != std::string::npos ||
            errors.find(": runtime error: ") != std::string::npos) {
            sanitizerReported_ = true;
            ADD_FAILURE() << commandLine_ << " ended with status " << status << " on a sanitizer's report\n" << errors;
        }
    }
    return status;
}

}  // namespace testsupport
