/*
 * Attaches one strace to each serving thread of a running process and keeps the process's thread
 * names current while it runs. The constructor resolves the program's file and working folder from
 * /proc, checks that strace runs and whether it can unwind stacks, and spawns a strace for each
 * thread that servingThreadKind accepts. It then waits until /proc shows each of those threads
 * traced by its own strace, and only then starts a thread that re-reads names every 50 ms into
 * names_. finish() waits for the straces to end, stops that thread and reports serving threads
 * that no strace saw.
 */
#include "tests/support/ThreadSyscallTrace.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "tests/support/MediaFixtures.h"

namespace testsupport {

namespace {

// The calls that can touch a disk: those that take a path (strace's %file), and those that read, write,
// list, lock, sync, truncate or look at a descriptor, which may be a file's.
constexpr const char* kTracedCalls =
    "trace=%file,read,write,pread64,pwrite64,readv,writev,preadv,pwritev,preadv2,pwritev2,sendfile,splice,"
    "copy_file_range,flock,fcntl,fsync,fdatasync,ftruncate,fallocate,sync_file_range,syncfs,getdents64,fstat,"
    "fstatfs,fadvise64,readahead";

// How long strace may take to attach to every thread of a program under load.
constexpr std::chrono::seconds kAttachLimit(30);

std::string linkTarget(const std::string& link) {
    char target[4096];
    // readlink does not NUL-terminate, so only the returned length is copied. A failure (-1) or an
    // empty link gives "".
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// The thread ids of the process; empty when it is gone.
std::vector<int> threadsOf(int pid) {
    std::vector<int> threads;
    DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (folder == nullptr) return threads;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') threads.push_back(std::atoi(entry->d_name));
    }
    ::closedir(folder);
    return threads;
}

// The TracerPid of a thread's status: who traces it (0: nobody), -1 when the thread is gone.
int tracerOf(int pid, int thread) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // "TracerPid:" is 10 characters long, and atoi skips the tab after it.
        if (line.compare(0, 10, "TracerPid:") == 0) return std::atoi(line.c_str() + 10);
    }
    // A status file that cannot be read also ends here, so the id of a thread that is gone never
    // matches a strace's pid.
    return -1;
}

}  // namespace

std::string ThreadSyscallTrace::programEnvironment() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") + ":detect_leaks=0";
}

ThreadSyscallTrace::ThreadSyscallTrace(int pid, const std::string& programFolder, bool stacks)
    : pid_(pid), programFolder_(programFolder) {
    const std::string process = "/proc/" + std::to_string(pid);
    executable_ = linkTarget(process + "/exe");
    workingFolder_ = linkTarget(process + "/cwd");
    // An empty link means /proc showed nothing for the pid. Every later step is skipped, and
    // unavailable_ says why.
    if (executable_.empty()) {
        unavailable_ = "process " + std::to_string(pid) + " cannot be seen (it does not run?)";
        return;
    }
    std::string ignored;
    if (runProgram({"strace", "-V"}, ignored) != 0) {
        unavailable_ = "strace is not installed (scripts/install-deps.sh installs it)";
        return;
    }
    // Probes -k by tracing no call of `true`, so stacks are asked for only when this strace can
    // unwind them.
    withStacks_ =
        stacks && runProgram({"strace", "-qq", "-k", "-e", "trace=none", "-o", "/dev/null", "true"}, ignored) == 0;
    readThreadNames();
    // A copy of the names, so that the straces are spawned without holding namesMutex_.
    std::map<int, std::string> names;
    {
        std::lock_guard<std::mutex> lock(namesMutex_);
        names = names_;
    }
    for (const auto& [thread, name] : names) {
        const std::string kind = servingThreadKind(name);
        if (kind.empty()) continue;
        // Without -f, -p attaches to that thread alone. -y: what each descriptor refers to.
        std::vector<std::string> command = {"strace",         "-qq", "-y",        "-p", std::to_string(thread), "-o",
                                            outputOf(thread), "-e",  kTracedCalls};
        if (withStacks_) command.insert(command.begin() + 1, "-k");
        traced_.push_back(
            {thread, kind,
             std::make_unique<SpawnedProgram>(command, output_.file("strace." + std::to_string(thread) + ".out"),
                                              complaintsOf(thread))});
    }
    std::string failure;
    // Straces that did attach are detached again. namesThread_ is never started, so the destructor
    // has nothing to join.
    if (!attached(failure)) {
        unavailable_ = failure;
        detach();
        return;
    }
    // Started only after every attach, so a serving thread that it names later, and that traced_
    // lacks, is what finish() reports.
    namesThread_ = std::thread([this] { followThreadNames(); });
}

ThreadSyscallTrace::~ThreadSyscallTrace() {
    detach();
    stopNames_.store(true);
    if (namesThread_.joinable()) namesThread_.join();
}

bool ThreadSyscallTrace::attached(std::string& failure) {
    // One deadline for all threads: kAttachLimit bounds the whole wait, not each thread's wait.
    const auto deadline = std::chrono::steady_clock::now() + kAttachLimit;
    for (const TracedThread& thread : traced_) {
        while (tracerOf(pid_, thread.id) != thread.strace->pid()) {
            // A strace that has already exited will never attach, so its complaints are reported
            // at once rather than after the deadline.
            if (!thread.strace->running() || std::chrono::steady_clock::now() >= deadline) {
                failure = "strace could not attach to thread " + std::to_string(thread.id) + " (" + thread.kind +
                          ") of process " + std::to_string(pid_) + ": " + readWholeFile(complaintsOf(thread.id));
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

void ThreadSyscallTrace::detach() {
    for (TracedThread& thread : traced_) {
        if (thread.strace->running()) thread.strace->signal(SIGINT);  // strace detaches and ends
    }
    // Every strace is signalled before any is waited for, so they detach side by side and their
    // waits overlap instead of adding up to 30 s each.
    for (TracedThread& thread : traced_) thread.strace->wait(30000);
}

void ThreadSyscallTrace::readThreadNames() {
    for (int thread : threadsOf(pid_)) {
        std::string name = readWholeFile("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(thread) + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        // An empty name, as for a thread that ended after the listing, leaves that thread's
        // earlier entry as it was.
        if (name.empty()) continue;
        std::lock_guard<std::mutex> lock(namesMutex_);
        // A new thread has its creator's name until it is named: the latest name is its own.
        names_[thread] = name;
    }
}

// Threads come and go (pools grow, replacements start): their names are read while they live.
void ThreadSyscallTrace::followThreadNames() {
    while (!stopNames_.load()) {
        readThreadNames();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string ThreadSyscallTrace::finish(int timeoutMs) {
    if (traced_.empty()) return "the program had no serving thread (event-loop-N, stream-tasks, paced-tasks) to trace";
    // As in attached(), one deadline covers every strace: with timeoutMs 5000, a thread checked
    // after 4 s waits at most 1 s more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string problems;
    for (TracedThread& thread : traced_) {
        while (thread.strace->running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (thread.strace->running()) {
            problems += "thread " + std::to_string(thread.id) + " (" + thread.kind + ") still ran after " +
                        std::to_string(timeoutMs) + " ms: its strace was detached\n";
            thread.strace->signal(SIGINT);
        }
    }
    for (TracedThread& thread : traced_) {
        // Each wait is bounded by 30 s, whether the strace ended by itself or was just signalled.
        const int status = thread.strace->wait(30000);
        if (status != 0) {
            problems += "the strace of thread " + std::to_string(thread.id) + " (" + thread.kind +
                        ") ended with status " + std::to_string(status) + ": " +
                        readWholeFile(complaintsOf(thread.id)) + "\n";
        }
    }
    // The names thread stops before names_ is read, so the check below sees its last update.
    stopNames_.store(true);
    if (namesThread_.joinable()) namesThread_.join();
    std::lock_guard<std::mutex> lock(namesMutex_);
    for (const auto& [id, name] : names_) {
        const bool traced =
            std::any_of(traced_.begin(), traced_.end(), [id = id](const TracedThread& t) { return t.id == id; });
        // A thread with a serving name that is absent from traced_ either started or got its
        // serving name after the straces were spawned.
        if (!traced && !servingThreadKind(name).empty()) {
            problems +=
                "thread " + std::to_string(id) + " (" + name + ") started after the attach: nothing traced it\n";
        }
    }
    return problems;
}

// Parses every trace file afresh on each call, so servingThreadDiskCalls and loopCachedReads each
// read all of them.
StraceDiskCalls ThreadSyscallTrace::servingThreadCalls() const {
    StraceDiskCalls calls(executable_, workingFolder_, programFolder_);
    for (const TracedThread& thread : traced_) {
        std::ifstream lines(outputOf(thread.id));
        calls.addThread(thread.kind, lines);
    }
    return calls;
}

std::vector<DiskCallSite> ThreadSyscallTrace::servingThreadDiskCalls() const { return servingThreadCalls().sites(); }

int ThreadSyscallTrace::loopCachedReads() const { return servingThreadCalls().loopCachedReads(); }

}  // namespace testsupport
