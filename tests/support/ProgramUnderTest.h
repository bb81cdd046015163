#pragma once

#include <string>
#include <vector>

#include "tests/support/SpawnedProgram.h"

namespace testsupport {

// One of the project's programs (zelkhub, zelkrelay, zelkarchive) run by a test, as SpawnedProgram runs
// any program, with each end of it that the test sees checked: an exit status that says the program's
// leak check found leaked memory fails the test, with the report from the program's standard error, and
// so does a report of AddressSanitizer or UndefinedBehaviorSanitizer there (the sanitizers end the program
// at their first report, which a test that only waits for the program's answers may not notice). A
// program still running when the object dies is stopped as an operator stops it, with SIGTERM, so that
// its end is checked too.
class ProgramUnderTest {
public:
    // How long a stop may take: an instrumented program on a loaded machine, its leak check included.
    static constexpr int kStopMs = 60000;

    ProgramUnderTest(const std::vector<std::string>& arguments, const std::string& outputPath,
                     const std::string& errorPath, const std::vector<std::string>& environment = {},
                     const std::string& workingFolder = "");
    ~ProgramUnderTest();  // stops the program if it still runs
    ProgramUnderTest(const ProgramUnderTest&) = delete;
    ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

    bool started() const { return program_.started(); }
    int pid() const { return program_.pid(); }
    bool running();
    // As SpawnedProgram::wait: the exit status (128 + the signal that ended it), or -1 when the program
    // still ran after timeoutMs (it is then killed).
    int wait(int timeoutMs);
    void signal(int number) { program_.signal(number); }
    // Sends SIGTERM and waits for the end: the exit status, or -1 when the program had to be killed
    // after kStopMs.
    int stop();

private:
    int checked(int status);

    SpawnedProgram program_;
    const std::string commandLine_;
    const std::string errorPath_;
    bool leakReported_ = false;
    bool sanitizerReported_ = false;
};

}  // namespace testsupport
