#pragma once

#include <string>
#include <vector>

// Runs a program from an argument vector (no shell) with its output in files, for tests with real
// clients.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, const std::string& outputPath,
                 const std::string& errorPath);
    ~ChildProcess();  // kills the program if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The exit status, or -1 when the program did not end in time (it is then killed).
    int wait(int timeoutMs);

private:
    int pid_ = -1;
};
