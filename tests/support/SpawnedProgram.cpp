/*
 * Starts a program with posix_spawnp, with standard input from /dev/null, and output and error
 * written to freshly truncated files. The environment passed in is merged over the test's own.
 * running polls with WNOHANG; once the child is reaped it keeps the status and sets pid_ to -1.
 * wait repeats that poll every 20 ms until a deadline, then kills and reaps the program.
 */
#include "tests/support/SpawnedProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace testsupport {

SpawnedProgram::SpawnedProgram(const std::vector<std::string>& arguments, const std::string& outputPath,
                               const std::string& errorPath, const std::vector<std::string>& environment,
                               const std::string& workingFolder) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        // The name keeps its '=': "PATH=/bin" gives "PATH=", so an own entry "PATHX=1" does not
        // replace PATH.
        const std::string name = variable.substr(0, variable.find('=') + 1);
        bool replaced = false;
        for (const std::string& own : environment) replaced = replaced || own.compare(0, name.size(), name) == 0;
        if (!replaced) variables.push_back(variable);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    // envp and argv point into variables and arguments, which must outlive the posix_spawnp call.
    for (std::string& variable : variables) envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    pid_t pid = -1;
    // On failure pid_ stays -1, so started() is false and running(), wait() and signal() do
    // nothing.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

SpawnedProgram::~SpawnedProgram() {
    // A deadline of 0 ms has already passed, so a program still running is killed at once.
    if (pid_ > 0) wait(0);
}

bool SpawnedProgram::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    // A program killed by signal 15 gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

int SpawnedProgram::wait(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            // Reaps the killed child so that no zombie is left and its id is not signalled again.
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

void SpawnedProgram::signal(int number) {
    if (pid_ > 0) kill(pid_, number);
}

}  // namespace testsupport
