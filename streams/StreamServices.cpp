#include "streams/StreamServices.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace {

// Every installed table stays allocated for the life of the process: a registry thread may still read
// the table it found while another is installed (the server installs once, at start-up; tests install
// theirs while a registry's threads run). A deque keeps the tables' addresses, and it is never destroyed,
// since detached threads may read it during exit.
std::deque<StreamServices>& installedTables() {
    static auto* tables = new std::deque<StreamServices>(1);
    return *tables;
}

std::mutex& installMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::atomic<const StreamServices*>& current() {
    static std::atomic<const StreamServices*> table{&installedTables().front()};
    return table;
}

}  // namespace

void installStreamServices(const StreamServices& services) {
    std::lock_guard<std::mutex> lock(installMutex());
    installedTables().push_back(services);
    current().store(&installedTables().back(), std::memory_order_release);
}

const StreamServices& streamServices() { return *current().load(std::memory_order_acquire); }
