#include "relay/PullFailureLog.h"

#include <map>
#include <mutex>

namespace pullfailurelog {
namespace {

std::mutex& mutex() {
    static std::mutex instance;
    return instance;
}

// URL -> failed attempts since it last opened; bounded by the pulled channels that are down.
std::map<std::string, int64_t>& failing() {
    static std::map<std::string, int64_t> instance;
    return instance;
}

}  // namespace

bool failed(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex());
    return ++failing()[url] == 1;
}

int64_t opened(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex());
    auto found = failing().find(url);
    if (found == failing().end()) return 0;
    const int64_t count = found->second;
    failing().erase(found);
    return count;
}

}  // namespace pullfailurelog
