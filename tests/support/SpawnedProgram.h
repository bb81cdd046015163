#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Runs a program from an argument vector (no shell; the first argument is looked up in PATH) with its
// standard output and error in files, for tests with real clients and servers.
class SpawnedProgram {
public:
    // `environment`: "NAME=value" entries that replace or add to the test's own environment.
    // `workingFolder`: where the program runs; the test's own working folder when empty.
    SpawnedProgram(const std::vector<std::string>& arguments, const std::string& outputPath,
                   const std::string& errorPath, const std::vector<std::string>& environment = {},
                   const std::string& workingFolder = "");
    ~SpawnedProgram();  // kills the program if it still runs
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    bool started() const { return pid_ > 0; }
    // The process id while it runs (for looking at /proc/<pid>), else -1.
    int pid() const { return pid_; }
    bool running();
    // The exit status (128 + signal when killed by one), or -1 when it did not end in time (it is then
    // killed).
    int wait(int timeoutMs);
    void signal(int number);

private:
    int pid_ = -1;
    int status_ = -1;
};

}  // namespace testsupport
