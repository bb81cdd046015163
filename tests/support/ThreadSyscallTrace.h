#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/SpawnedProgram.h"
#include "tests/support/StraceDiskCalls.h"
#include "tests/support/TempFolder.h"

namespace testsupport {

// strace attached to the serving threads of a running program (event loops, stream tasks, paced tasks,
// told apart by their names) for the calls that can touch a disk; what they did is reported by call
// site (tests/support/StraceDiskCalls.h): a hung disk must hold only the threads of its own files.
//
// Each serving thread has a strace of its own, attached to that thread alone: a traced call waits for
// its strace, and one strace for the whole process would make every thread wait for the others' calls
// in turn, the disk threads' many writes included. The names of the program's threads are read on
// while it runs, so that a serving thread started after the attach, which no strace follows, is told as
// a fault rather than missed.
//
// Use: attach once the program is up, check unavailable() (skip the test where tracing is not allowed),
// run the scenario, end the program, finish(), then servingThreadDiskCalls().
class ThreadSyscallTrace {
public:
    // The environment entry ("ASAN_OPTIONS=...") of a program that is to be traced to its end: the
    // inherited options with the leak check off. LeakSanitizer stops every thread with ptrace to read
    // what it points to; a thread that strace traces cannot be stopped, and what it alone points to then
    // looks leaked.
    static std::string programEnvironment();

    // Attaches to the serving threads of the process `pid` and returns once each is traced, or tracing
    // failed. `programFolder` is shown as "<folder>" in paths. With `stacks`, each call comes with the
    // stack it was made from where this strace can unwind (-k): the call sites to fix, at a price. strace
    // then works for tens of milliseconds on each call while the thread waits, which slows the serving
    // threads enough to make their clients wait, and time out where they wait a few seconds only.
    ThreadSyscallTrace(int pid, const std::string& programFolder, bool stacks);
    // Detaches the straces that still run.
    ~ThreadSyscallTrace();
    ThreadSyscallTrace(const ThreadSyscallTrace&) = delete;
    ThreadSyscallTrace& operator=(const ThreadSyscallTrace&) = delete;

    // "" when the serving threads are traced; else why this machine cannot trace them (no strace,
    // ptrace not allowed here, ...).
    const std::string& unavailable() const { return unavailable_; }
    // Whether each call comes with the stack it was made from: asked for, and this strace can unwind.
    bool withStacks() const { return withStacks_; }

    // After the program's end: waits up to `timeoutMs` for the straces to end, which each does once its
    // thread is gone and every line is written (those whose thread still runs then are detached). ""
    // when every strace ended that way and every serving thread was traced; else what went wrong.
    std::string finish(int timeoutMs);
    // The calls of the serving threads that touched the disk, by call site, the most frequent first.
    std::vector<DiskCallSite> servingThreadDiskCalls() const;
    // The event loops' reads of the page cache from files they hold open (StraceDiskCalls::loopCachedReads).
    int loopCachedReads() const;

private:
    // One serving thread and the strace attached to it.
    struct TracedThread {
        int id;
        std::string kind;
        std::unique_ptr<SpawnedProgram> strace;
    };

    std::string outputOf(int thread) const { return output_.file("trace." + std::to_string(thread)); }
    std::string complaintsOf(int thread) const { return output_.file("strace." + std::to_string(thread) + ".err"); }
    bool attached(std::string& failure);
    void detach();
    void readThreadNames();
    void followThreadNames();
    // What the straces wrote of every serving thread, read.
    StraceDiskCalls servingThreadCalls() const;

    const int pid_;
    const std::string programFolder_;
    std::string executable_;     // the program's file, as its stack frames name it
    std::string workingFolder_;  // where its relative paths start
    TempFolder output_;          // what each strace writes: trace.<thread id>, strace.<thread id>.err
    bool withStacks_ = false;
    std::string unavailable_;
    std::vector<TracedThread> traced_;
    mutable std::mutex namesMutex_;
    std::map<int, std::string> names_;  // by thread id, the latest name seen; guarded by namesMutex_
    std::atomic<bool> stopNames_{false};
    std::thread namesThread_;
};

}  // namespace testsupport
