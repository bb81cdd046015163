/*
 * Counts and names threads by listing /proc/<pid>/task, where each thread has one entry named by
 * its id, and reading each entry's comm file for its name.
 */
#include "tests/support/ThreadCount.h"

#include <dirent.h>
#include <pthread.h>

#include <fstream>
#include <map>
#include <string>

namespace testsupport {

namespace {

// Skips the entries that start with '.', which are "." and "..". A folder that cannot be opened,
// as for a process that is gone, gives 0.
int entriesOf(const std::string& taskFolder) {
    int count = 0;
    if (DIR* tasks = opendir(taskFolder.c_str())) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// How many threads of the process carry each name.
std::map<std::string, int> threadNameCounts(int pid) {
    const std::string taskFolder = "/proc/" + std::to_string(pid) + "/task/";
    std::map<std::string, int> counts;
    if (DIR* tasks = opendir(taskFolder.c_str())) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::string name;
            // getline drops comm's trailing newline. A thread that is gone before its comm is
            // opened leaves name empty and is counted under "".
            std::getline(std::ifstream(taskFolder + entry->d_name + "/comm"), name);
            ++counts[name];
        }
        closedir(tasks);
    }
    return counts;
}

}  // namespace

int threadCount() { return entriesOf("/proc/self/task"); }

int threadCountOf(int pid) { return entriesOf("/proc/" + std::to_string(pid) + "/task"); }

int threadCountOf(int pid, const std::string& name) {
    const std::map<std::string, int> counts = threadNameCounts(pid);
    const auto named = counts.find(name);
    return named == counts.end() ? 0 : named->second;
}

std::string threadNamesOf(int pid) {
    std::string text;
    for (const auto& [name, count] : threadNameCounts(pid)) {
        text += (text.empty() ? "" : ", ") + name + (count > 1 ? " x" + std::to_string(count) : "");
    }
    return text;
}

std::string currentThreadName() {
    // Sixteen bytes, because a Linux thread name holds at most 15 characters and its terminating
    // NUL.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

}  // namespace testsupport
