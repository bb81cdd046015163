#include "common/ThreadName.h"

#include <pthread.h>

#include <string>

namespace {

std::string kernelThreadName(const char* name) {
    std::string text = name;
    for (const char* suffix : {" thread", "Thread"}) {
        const std::string ending = suffix;
        if (text.size() > ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0) {
            text.resize(text.size() - ending.size());
            break;
        }
    }
    return text.substr(0, 15);
}

}  // namespace

void nameThread(std::thread& thread, const char* name) {
    if (thread.joinable()) pthread_setname_np(thread.native_handle(), kernelThreadName(name).c_str());
}

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), kernelThreadName(name).c_str()); }

std::string thisThreadName() {
    char name[16] = {};  // the kernel's 15 characters and the end
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return "";
    return name;
}
