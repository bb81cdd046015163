// Starting, waiting for, finding and signalling programs. Programs start from an argument vector through
// posix_spawn, never through a shell, so no text from a caller can change what runs. Only the children
// started here are waited for (by their process id), so other code's children keep their exit codes.
#include "common/ServerUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <thread>

extern char** environ;

namespace {

// Starts the program with standard streams on /dev/null and every other descriptor closed in the child.
pid_t spawn(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0].empty()) return -1;
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The child starts with default signal handling and no blocked signals, whatever the server set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t child = -1;
    int failed = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? child : -1;
}

int waitForExitCode(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::string readFirstLine(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "re");  // "e": close-on-exec
    if (file == nullptr) return "";
    char line[1024];
    std::string text = std::fgets(line, sizeof(line), file) != nullptr ? line : "";
    std::fclose(file);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Whether the process is running: not a zombie, not gone.
bool isRunning(const std::string& pid) {
    std::string stat = readFirstLine("/proc/" + pid + "/stat");
    size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size()) return false;
    char state = stat[nameEnd + 2];
    return state != 'Z' && state != 'X';
}

// The program file a process was started from, "" when it cannot be read (a kernel thread, a process
// of another user, one that has gone). A file replaced or removed since is named as it was.
std::string executablePath(const std::string& pid) {
    char target[4096];
    ssize_t length = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof(target) - 1);
    if (length <= 0) return "";
    std::string path(target, static_cast<size_t>(length));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

// The program file name of a process, or "" for a zombie, a process that has gone, or a kernel thread.
// /proc/<pid>/comm holds at most 15 characters; a name that may have been cut there is taken from
// /proc/<pid>/exe instead.
std::string runningProgramName(const std::string& pid) {
    if (!isRunning(pid)) return "";
    std::string name = readFirstLine("/proc/" + pid + "/comm");
    constexpr size_t kCommLength = 15;
    if (name.size() == kCommLength) {
        const std::string path = executablePath(pid);
        if (path.empty()) return name;
        return path.substr(path.rfind('/') + 1);
    }
    return name;
}

// Calls `found` with the id of each process on the machine until it returns false.
template <class Found> void forEachProcess(Found found) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* entry = readdir(proc)) {
        std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!found(pid)) break;
    }
    closedir(proc);
}

// Calls `found` with each running process of that program name until it returns false.
template <class Found> void forEachProcessNamed(const std::string& exeName, Found found) {
    if (exeName.empty()) return;
    forEachProcess([&](const std::string& pid) {
        return runningProgramName(pid) != exeName || found(std::atoi(pid.c_str()));
    });
}

}  // namespace

int ServerUtil::runAndWait(const std::vector<std::string>& arguments) {
    pid_t child = spawn(arguments);
    return child < 0 ? -1 : waitForExitCode(child);
}

int ServerUtil::startProcess(const std::vector<std::string>& arguments) {
    pid_t child = spawn(arguments);
    if (child < 0) return 0;
    // Nobody waits for a background program, so a small thread of its own reaps it and no zombie stays.
    std::thread([child] { waitForExitCode(child); }).detach();
    return child;
}

int ServerUtil::findProcessId(const std::string& exeName) {
    int result = 0;
    forEachProcessNamed(exeName, [&](int pid) {
        result = pid;
        return false;
    });
    return result;
}

int ServerUtil::killProcessesByName(const std::string& exeName, int signalNumber) {
    int signalled = 0;
    forEachProcessNamed(exeName, [&](int pid) {
        if (kill(pid, signalNumber) == 0) ++signalled;
        return true;
    });
    return signalled;
}

int ServerUtil::findProcessOfProgram(const std::string& path) {
    char resolved[PATH_MAX];
    if (path.empty() || ::realpath(path.c_str(), resolved) == nullptr) return 0;
    const std::string program = resolved;
    int result = 0;
    forEachProcess([&](const std::string& pid) {
        if (executablePath(pid) != program || !isRunning(pid)) return true;
        result = std::atoi(pid.c_str());
        return false;
    });
    return result;
}

bool ServerUtil::isProcessOfProgram(int pid, const std::string& path) {
    char resolved[PATH_MAX];
    if (pid <= 0 || path.empty() || ::realpath(path.c_str(), resolved) == nullptr) return false;
    // A process that has ended, a zombie included, has no program link: reading the link is enough, and
    // unlike reading its state it takes no descriptor, so a process out of them still sees its programs.
    return executablePath(std::to_string(pid)) == resolved;
}
