#include "tests/support/ThreadCount.h"

#include <dirent.h>

#include <string>

namespace testsupport {

namespace {

int entriesOf(const std::string& taskFolder) {
    int count = 0;
    if (DIR* tasks = opendir(taskFolder.c_str())) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

}  // namespace

int threadCount() { return entriesOf("/proc/self/task"); }

int threadCountOf(int pid) { return entriesOf("/proc/" + std::to_string(pid) + "/task"); }

}  // namespace testsupport
