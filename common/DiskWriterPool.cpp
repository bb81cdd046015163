#include "common/DiskWriterPool.h"

#include "common/DiskWriterPoolQueue.h"

#include "common/Log.h"
#include "common/ResolvedFolders.h"
#include "common/ThreadName.h"
#include "platform/Clock.h"
#include "platform/TestPeriods.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <system_error>
#include <utility>

namespace {

// Enough that a slow merge leaves threads for every other recording; few enough that hundreds of
// recordings cost a handful of threads.
constexpr int kSharedThreads = 4;
// However many files stall, the threads they may make the process hold.
constexpr int kSharedMaxThreads = 32;
// Longer than any write of a working disk takes, even a large segment under load.
constexpr int64_t kSharedHeldAfterMs = 2000;
// The jobs of one file system that run at once: the base, so that a busy disk that answers has every
// thread it would have with the pool to itself, and a disk that stops holds no more than that.
constexpr int kSharedFileSystemShare = kSharedThreads;
// A thread started in the place of a held one ends after this long without work, so that the pool goes
// back to its base once a disk answers again; long enough that a disk that stops now and then does not
// start and end threads at each stop.
constexpr int64_t kSharedIdleEndMs = 60000;
// A call a client waits for that has not started in this long waits behind jobs that do not return: a
// disk that answers takes up its line's calls within a fraction of it.
constexpr int64_t kGiveUpMs = 10000;

void runGuarded(const DiskWriterPool::Job& job) {
    try {
        job();
    } catch (const std::exception& error) {
        logWarn("DiskWriterPool: a job ended on an error: %s", error.what());
    } catch (...) {
        logWarn("DiskWriterPool: a job ended on an unknown error");
    }
}

// The test hook of stallWritersNamed: a process-wide part of writer names whose jobs wait.
class StallHook {
public:
    static StallHook& instance() {
        static StallHook* hook = new StallHook();  // pool threads may still pass it at exit
        return *hook;
    }
    void set(const std::string& part, int64_t eachMs) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_part = part;
        m_eachMs = eachMs;
        m_set = !part.empty();
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_part.clear();
            m_set = false;
            ++m_generation;
        }
        m_released.notify_all();
    }
    // From here on the part holds only while switchedOn() says so (see takeTestHookOnce).
    void followSignal() { m_bySignal.store(true); }
    // A signal handler's: lock-free, so safe there.
    static std::atomic<bool>& switchedOn() {
        static std::atomic<bool> on{false};
        return on;
    }
    // The folder (or file) of `name` that the part names, which then counts as a file system of its own,
    // as a disk that does not answer would be; "" when no part is set or `name` does not contain it.
    std::string heldFolderOf(const std::string& name) {
        if (!m_set.load()) return "";
        std::lock_guard<std::mutex> lock(m_mutex);
        const size_t at = m_part.empty() ? std::string::npos : name.find(m_part);
        if (at == std::string::npos) return "";
        std::string folder = name.substr(0, at + m_part.size());
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return folder;
    }
    // Waits while a job of the writer `name` is to be held.
    void holdIfNamed(const std::string& name) {
        if (!m_set.load()) return;
        const bool bySignal = m_bySignal.load();
        if (bySignal && !switchedOn().load()) return;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_part.empty() || name.find(m_part) == std::string::npos) return;
        const uint64_t generation = m_generation;
        const auto released = [&] { return m_generation != generation; };
        if (bySignal) {
            // A signal handler cannot wake the waiters: they look again now and then.
            while (switchedOn().load() && !released()) m_released.wait_for(lock, std::chrono::milliseconds(20));
        } else if (m_eachMs > 0) {
            m_released.wait_for(lock, std::chrono::milliseconds(m_eachMs), released);
        } else {
            m_released.wait(lock, released);
        }
    }

private:
    std::atomic<bool> m_set{false};
    std::atomic<bool> m_bySignal{false};
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::string m_part;        // m_mutex
    int64_t m_eachMs = 0;      // m_mutex: how long a job is held at most; 0: until the release
    uint64_t m_generation = 0;  // m_mutex: counts the releases
};

}  // namespace

using diskwriterpool::joined;
using diskwriterpool::wordsOf;

DiskWriterPool::DiskWriterPool(int threads, const char* name) : DiskWriterPool(threads, name, Growth{threads, 0}) {}

DiskWriterPool::DiskWriterPool(int threads, const char* name, Growth growth)
    : DiskWriterPool(threads, name, growth, std::make_unique<WatchedMountTable>()) {}

DiskWriterPool::DiskWriterPool(int threads, const char* name, Growth growth, std::vector<std::string> mountPoints)
    : DiskWriterPool(threads, name, growth, std::make_unique<WatchedMountTable>(mountPoints)) {}

DiskWriterPool::DiskWriterPool(int threads, const char* name, Growth growth, std::unique_ptr<WatchedMountTable> mounts)
    : m_baseThreads(threads), m_growth(growth), m_name(name), m_mounts(std::move(mounts)) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int n = 0; n < threads; ++n) {
            if (startThreadLocked()) continue;
            logError("DiskWriterPool: thread %d of %d not started", n + 1, threads);
            break;
        }
    }
    if (m_growth.maxThreads > m_baseThreads) {
        const int64_t periodMs = std::max<int64_t>(1, m_growth.heldAfterMs / 2);
        m_checkTask = PacedTaskPool::shared().schedule(
            [this, periodMs] {
                checkHeld();
                return periodMs;
            },
            periodMs);
    }
}

DiskWriterPool::~DiskWriterPool() {
    if (m_checkTask) PacedTaskPool::shared().cancel(m_checkTask);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;  // no thread is started from here on, and no job waits for its disk
        for (auto& entry : m_fileSystems) {
            entry.second.ready += static_cast<int>(entry.second.waiting.size());
            for (auto& queue : entry.second.waiting) m_ready.push_back(std::move(queue));
            entry.second.waiting.clear();
        }
        for (std::condition_variable& wake : m_wakes) wake.notify_one();
    }
    for (std::thread& thread : m_threads) {
        if (thread.joinable()) thread.join();
    }
}

void DiskWriterPool::takeTestHookOnce() {
    static const bool hooked = [] {
        const std::string stalled = platform::testText("ZELK_TEST_STALLED_WRITES");
        if (stalled.empty()) return true;
        stallWritersNamed(stalled, platform::periodMs("ZELK_TEST_STALLED_WRITES_MS", 0));
        // A test that holds the folder only for a while (after a recording has begun, say) switches the hold
        // on and off with SIGUSR2.
        if (platform::testText("ZELK_TEST_STALLED_WRITES_SIGNAL") == "1") {
            StallHook::instance().followSignal();
            struct sigaction action {};
            action.sa_handler = [](int) { StallHook::switchedOn().store(!StallHook::switchedOn().load()); };
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            sigaction(SIGUSR2, &action, nullptr);
        }
        return true;
    }();
    (void)hooked;
}

DiskWriterPool::Growth DiskWriterPool::sharedGrowth() {
    return Growth{kSharedMaxThreads, kSharedHeldAfterMs, kSharedFileSystemShare,
                  platform::periodMs("ZELK_TEST_DISK_THREAD_IDLE_MS", kSharedIdleEndMs),
                  platform::periodMs("ZELK_TEST_DISK_GIVE_UP_MS", kGiveUpMs)};
}

DiskWriterPool& DiskWriterPool::shared() {
    takeTestHookOnce();
    static DiskWriterPool* const pool = new DiskWriterPool(kSharedThreads, "disk-writers", sharedGrowth());
    return *pool;
}

DiskWriterPool& DiskWriterPool::calls() {
    takeTestHookOnce();
    static DiskWriterPool* const pool = new DiskWriterPool(kSharedThreads, "disk-calls", sharedGrowth());
    return *pool;
}

bool DiskWriterPool::runCall(std::string name, Job job) {
    WaitedCall call;
    call.name = std::move(name);
    call.job = std::move(job);
    return runCallOrGiveUp(std::move(call));
}

bool DiskWriterPool::runCallOrGiveUp(WaitedCall call, CallPlace* place) {
    if (threadCount() == 0) return false;
    MountTable::Mount fileSystem = fileSystemOf(call.name);
    // The log lines say what the call does; its file system is the file's.
    std::string name = call.doing.empty() ? std::move(call.name) : call.name + " (" + call.doing + ")";
    auto queue = std::make_shared<Queue>(Files::kCall, std::move(name), std::move(fileSystem));
    // Not shared with anyone yet, and never listed by name: a call follows no writer and none follows it.
    queue->jobs.push_back({std::move(call.job), 0});
    queue->scheduled = true;
    if (call.gaveUp && countsFileSystems()) {
        queue->giveUpAtMs = platform::realMonotonicMs() + m_growth.giveUpMs;
        queue->gaveUp = std::move(call.gaveUp);
        queue->done = std::move(call.done);
    } else if (call.done) {
        // Never given up: the answer follows the job.
        queue->jobs.back().job = [job = std::move(queue->jobs.back().job), done = std::move(call.done)] {
            runGuarded(job);
            done(false);
        };
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_calls[queue->name];
    }
    if (place != nullptr) *place = queue;
    makeReady(std::move(queue));
    return true;
}

bool DiskWriterPool::withdrawCall(const CallPlace& place) {
    const std::shared_ptr<Queue> call = place.lock();
    if (!call) return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A call that is never given up has its answer in its job (runCallOrGiveUp).
        if (call->givenUp || call->giveUpAtMs == 0) return false;
        const auto fileSystem = m_fileSystems.find(call->fileSystem);
        if (fileSystem == m_fileSystems.end()) return false;
        std::deque<std::shared_ptr<Queue>>& line = fileSystem->second.waiting;
        const auto waiting = std::find(line.begin(), line.end(), call);
        // In line for a thread, or running: it has its thread, or is about to.
        if (waiting == line.end()) return false;
        line.erase(waiting);
        call->givenUp = true;  // decided: neither its answer nor its give-up comes
    }
    endCallOutOfLine(*call, false);
    return true;
}

MountTable::Mount DiskWriterPool::fileSystemOf(const std::string& name) const {
    std::string held = StallHook::instance().heldFolderOf(name);
    if (!held.empty()) return {held, held};
    return m_mounts->fileSystemOf(ResolvedFolders::instance().realPathOf(name));
}

void DiskWriterPool::holdIfStalled(const std::string& name) { StallHook::instance().holdIfNamed(name); }

void DiskWriterPool::stallWritersNamed(const std::string& part, int64_t eachMs) {
    StallHook::instance().set(part, eachMs);
}

void DiskWriterPool::releaseStalledWriters() { StallHook::instance().release(); }

std::string DiskWriterPool::describe(Files files, const std::string& name) {
    const char* subject = wordsOf(files).subject;
    return *subject == '\0' ? name : std::string(subject) + " " + name;
}

bool DiskWriterPool::startThreadLocked() {
    // The slot of a thread that ended and was joined is taken again.
    size_t slot = 0;
    while (slot < m_threads.size() && (m_threads[slot].joinable() || m_running[slot].ending)) ++slot;
    if (slot == m_threads.size()) {
        m_running.emplace_back();
        m_threads.emplace_back();
        m_wakes.emplace_back();
    }
    m_running[slot] = Running();
    try {
        m_threads[slot] = std::thread([this, slot] { run(slot); });
    } catch (const std::system_error& error) {
        logError("DiskWriterPool: a thread was not started: %d", error.code().value());
        return false;
    }
    nameThread(m_threads[slot], m_name);
    ++m_threadCount;
    return true;
}

void DiskWriterPool::makeReady(std::shared_ptr<Queue> queue) {
    HeldReport report;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        enqueueLocked(std::move(queue));
        checkHeldLocked(report);
        wakeForReadyLocked();
    }
    logHeld(report);
}

void DiskWriterPool::checkHeld() {
    HeldReport report;
    std::vector<std::thread> ended;
    GivenUp givenUp;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        checkHeldLocked(report);
        endIdleThreadsLocked(ended);
        giveUpLocked(givenUp);
    }
    for (std::thread& thread : ended) thread.join();  // each has left its work, or is about to
    logHeld(report);
    answerGivenUp(givenUp);
}

void DiskWriterPool::giveUpLocked(GivenUp& givenUp) {
    const int64_t now = platform::realMonotonicMs();
    const auto waits = [now](const std::shared_ptr<Queue>& queue) {
        return queue->giveUpAtMs == 0 || now < queue->giveUpAtMs;
    };
    for (auto& entry : m_fileSystems) {
        FileSystem& fileSystem = entry.second;
        const auto late = std::stable_partition(fileSystem.waiting.begin(), fileSystem.waiting.end(), waits);
        if (late == fileSystem.waiting.end()) continue;
        noteGivenUpLocked(fileSystem, **late, false, givenUp);
        for (auto call = late; call != fileSystem.waiting.end(); ++call) (*call)->givenUp = true;
        givenUp.calls.insert(givenUp.calls.end(), std::make_move_iterator(late),
                             std::make_move_iterator(fileSystem.waiting.end()));
        fileSystem.waiting.erase(late, fileSystem.waiting.end());
    }
    // A running call is given up only while its job is held: a disk that answers finishes what it began.
    // It keeps its thread and its place in its file system's share until it returns.
    for (const Running& running : m_running) {
        const std::shared_ptr<Queue>& call = running.queue;
        if (!call || !running.held || call->givenUp || waits(call)) continue;
        call->givenUp = true;
        noteGivenUpLocked(m_fileSystems[call->fileSystem], *call, true, givenUp);
        givenUp.running.push_back(call);
    }
}

void DiskWriterPool::noteGivenUpLocked(FileSystem& fileSystem, const Queue& call, bool running, GivenUp& givenUp) {
    if (fileSystem.gaveUpLogged) return;
    fileSystem.gaveUpLogged = true;
    givenUp.logged.push_back({fileSystem.mountPoint, call.name, running});
}

void DiskWriterPool::answerGivenUp(GivenUp& givenUp) {
    for (const GivenUp::Logged& logged : givenUp.logged) {
        if (logged.running) {
            logWarn("%s: the file system at %s has not answered a call on %s within %lld ms: its client is told the "
                    "file cannot be read now, and the call keeps its thread until the disk lets it return, what it "
                    "found then dropped; its further such calls are answered so without a line until it answers "
                    "again",
                    m_name, logged.mountPoint.c_str(), logged.call.c_str(), static_cast<long long>(m_growth.giveUpMs));
        } else {
            logWarn("%s: the file system at %s has not taken up a call on %s within %lld ms: the call is dropped and "
                    "its client is told the file cannot be read now; its further such calls are answered so without "
                    "a line until it answers again",
                    m_name, logged.mountPoint.c_str(), logged.call.c_str(), static_cast<long long>(m_growth.giveUpMs));
        }
    }
    for (const std::shared_ptr<Queue>& call : givenUp.calls) endCallOutOfLine(*call, true);
    for (const std::shared_ptr<Queue>& call : givenUp.running) {
        runGuarded(call->gaveUp);
        std::function<void(bool)> done;
        Job gaveUp;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            call->givenUpAnswered = true;
            gaveUp = std::move(call->gaveUp);
            // Its job returned meanwhile, and left the rest to this thread.
            if (call->returned) done = std::move(call->done);
        }
        gaveUp = nullptr;
        if (done) runGuarded([&done] { done(true); });
    }
}

void DiskWriterPool::endCallOutOfLine(Queue& call, bool givenUp) {
    // Nothing else runs a call taken out of its line: what its job holds goes here.
    call.jobs.clear();
    if (givenUp) runGuarded(call.gaveUp);
    call.gaveUp = nullptr;
    if (call.done) runGuarded([&call] { call.done(true); });
    call.done = nullptr;
    tellWritten(&call.name);
}

void DiskWriterPool::callReturned(Queue& call) {
    std::function<void(bool)> done;
    Job gaveUp;
    bool givenUp = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        givenUp = call.givenUp;
        if (!givenUp) {
            // From here on the call is not given up: it has answered.
            call.giveUpAtMs = 0;
            gaveUp = std::move(call.gaveUp);
            done = std::move(call.done);
        } else if (call.givenUpAnswered) {
            done = std::move(call.done);
        } else {
            call.returned = true;  // the give-up's thread tells it, once its client has been answered
        }
    }
    gaveUp = nullptr;  // unrun: what it holds goes here
    if (done) runGuarded([&done, givenUp] { done(givenUp); });
}

void DiskWriterPool::endIdleThreadsLocked(std::vector<std::thread>& ended) {
    const int64_t now = platform::realMonotonicMs();
    for (size_t slot = 0; slot < m_running.size(); ++slot) {
        Running& running = m_running[slot];
        // Those told to end at an earlier step have ended (or are about to: nothing holds them), and are joined.
        if (running.ending && running.ended) {
            ended.push_back(std::move(m_threads[slot]));
            running = Running();
        }
    }
    int unheld = 0;
    for (size_t slot = 0; slot < m_running.size(); ++slot) {
        unheld += m_threads[slot].joinable() && !m_running[slot].ending && !m_running[slot].held ? 1 : 0;
    }
    for (size_t slot = 0; slot < m_running.size() && unheld > m_baseThreads; ++slot) {
        Running& running = m_running[slot];
        // One woken for work is about to take it.
        if (!running.waitsForWork || running.woken || running.ending) continue;
        if (now - running.idleSinceMs < m_growth.idleEndMs) continue;
        running.ending = true;
        forgetIdleLocked(slot);
        m_wakes[slot].notify_one();
        --unheld;
    }
}

void DiskWriterPool::checkHeldLocked(HeldReport& report) {
    if (!countsFileSystems()) return;
    const int64_t now = platform::realMonotonicMs();
    int held = 0;
    std::vector<std::string> silenced;  // file systems whose share is held from now on
    for (Running& running : m_running) {
        if (!running.queue || now - running.sinceMs < m_growth.heldAfterMs) continue;
        ++held;
        if (running.held) continue;
        running.held = true;
        report.newlyHeld.push_back(describe(running.queue->files, running.queue->name));
        FileSystem& fileSystem = m_fileSystems[running.queue->fileSystem];
        if (++fileSystem.held == 1) {
            fileSystem.heldSinceMs = running.sinceMs;
            // Its queues in line for a thread now count among those of the file systems that do not answer.
            moveReadyToItsLineLocked(running.queue->fileSystem);
        } else {
            fileSystem.heldSinceMs = std::min(fileSystem.heldSinceMs, running.sinceMs);
        }
        if (fileSystem.held >= m_growth.fileSystemShare && !fileSystem.silent) {
            fileSystem.silent = true;
            silenced.push_back(running.queue->fileSystem);
        }
    }
    for (const std::string& device : silenced) {
        HeldReport::Silent silent{m_fileSystems[device].mountPoint, {}};
        for (const Running& running : m_running) {
            if (running.held && running.queue->fileSystem == device) {
                silent.files.push_back(describe(running.queue->files, running.queue->name));
            }
        }
        report.silent.push_back(std::move(silent));
    }
    report.held = held;
    // A thread more helps only a queue that waits with no thread free to take it. The jobs of file systems
    // that do not answer take no more than their bound, so the base is always there for the others.
    if (!m_stopping && m_ready.size() > m_idle) {
        int threads = m_threadCount.load();
        while (threads - held < m_baseThreads && startThreadLocked()) ++threads;
    }
    if (m_heldBoundReached && !m_boundLogged) {
        m_boundLogged = true;
        for (const Running& running : m_running) {
            if (running.held) report.atBound.push_back(describe(running.queue->files, running.queue->name));
        }
    }
    m_heldBoundReached = false;
    report.threads = m_threadCount.load();
}

void DiskWriterPool::logHeld(const HeldReport& report) const {
    for (const std::string& files : report.newlyHeld) {
        // Said at the mark, before anyone knows whether the job returns: a busy disk's long job crosses it
        // too. Its return has a line of its own that says how long it took.
        logWarn("%s: a job on %s has not returned within %lld ms; its thread counts as held, and the other jobs "
                "go on without it (%d of %d threads held)",
                m_name, files.c_str(), static_cast<long long>(m_growth.heldAfterMs), report.held, report.threads);
    }
    for (const HeldReport::Silent& silent : report.silent) {
        logWarn("%s: the file system at %s does not answer: %zu jobs on it have not returned within %lld ms (%s); its "
                "further jobs wait for it without taking a thread, and the other file systems' jobs go on",
                m_name, silent.mountPoint.c_str(), silent.files.size(), static_cast<long long>(m_growth.heldAfterMs),
                joined(silent.files).c_str());
    }
    if (!report.atBound.empty()) {
        logWarn("%s: the file systems that do not answer have all %d threads they may take (%d held by jobs that do "
                "not return: %s); their further jobs wait, and %d threads stay for the other file systems",
                m_name, m_growth.maxThreads - m_baseThreads, report.held, joined(report.atBound).c_str(),
                m_baseThreads);
    }
}

void DiskWriterPool::moveReadyToItsLineLocked(const std::string& device) {
    FileSystem& fileSystem = m_fileSystems[device];
    if (fileSystem.ready == 0 || heldRunningLocked() <= m_growth.maxThreads - m_baseThreads) return;
    // Its queues in line for a thread go back to the front of its own line, in their order.
    const auto theirs = std::stable_partition(m_ready.begin(), m_ready.end(),
                                              [&device](const auto& queue) { return queue->fileSystem != device; });
    fileSystem.waiting.insert(fileSystem.waiting.begin(), std::make_move_iterator(theirs),
                              std::make_move_iterator(m_ready.end()));
    m_ready.erase(theirs, m_ready.end());
    fileSystem.ready = 0;
    m_heldBoundReached = true;
}

void DiskWriterPool::enqueueLocked(std::shared_ptr<Queue> queue) {
    if (!countsFileSystems()) {
        m_ready.push_back(std::move(queue));
        return;
    }
    FileSystem& fileSystem = m_fileSystems[queue->fileSystem];
    if (fileSystem.mountPoint.empty()) fileSystem.mountPoint = queue->mountPoint;
    if (!m_stopping && (!fileSystem.waiting.empty() || !mayStartLocked(fileSystem))) {
        fileSystem.waiting.push_back(std::move(queue));
        return;
    }
    ++fileSystem.ready;
    m_ready.push_back(std::move(queue));
}

bool DiskWriterPool::mayStartLocked(const FileSystem& fileSystem) {
    if (fileSystem.running + fileSystem.ready >= m_growth.fileSystemShare) return false;
    if (fileSystem.held == 0 || heldRunningLocked() < m_growth.maxThreads - m_baseThreads) return true;
    m_heldBoundReached = true;
    return false;
}

int DiskWriterPool::heldRunningLocked() const {
    int jobs = 0;
    for (const auto& entry : m_fileSystems) {
        if (entry.second.held > 0) jobs += entry.second.running + entry.second.ready;
    }
    return jobs;
}

size_t DiskWriterPool::resumeLinesLocked(const std::string& own) {
    size_t ownResumed = 0;
    bool resumed = false;
    for (auto entry = m_fileSystems.begin(); entry != m_fileSystems.end();) {
        FileSystem& fileSystem = entry->second;
        while (!fileSystem.waiting.empty() && mayStartLocked(fileSystem)) {
            m_ready.push_back(std::move(fileSystem.waiting.front()));
            fileSystem.waiting.pop_front();
            ++fileSystem.ready;
            resumed = true;
            if (entry->first == own) ++ownResumed;
        }
        const bool idle = fileSystem.running == 0 && fileSystem.ready == 0 && fileSystem.held == 0 &&
                          !fileSystem.silent && fileSystem.waiting.empty();
        entry = idle ? m_fileSystems.erase(entry) : std::next(entry);
    }
    if (resumed) wakeForReadyLocked();
    return ownResumed;
}

void DiskWriterPool::jobReturnedLocked(size_t slot, std::unique_lock<std::mutex>& lock) {
    const Running ran = m_running[slot];
    m_running[slot].queue.reset();
    m_running[slot].held = false;
    const auto found = m_fileSystems.find(ran.queue->fileSystem);
    if (found == m_fileSystems.end()) return;  // a pool that does not grow keeps no count
    FileSystem& fileSystem = found->second;
    const std::string mountPoint = fileSystem.mountPoint;
    --fileSystem.running;
    if (ran.held) --fileSystem.held;
    // Its held jobs have all returned: a call given up on it from here on has its line again.
    if (fileSystem.held == 0) fileSystem.gaveUpLogged = false;
    bool answers = false;
    int64_t heldMs = 0;
    // Its held jobs have all returned: it answers again.
    if (fileSystem.silent && fileSystem.held == 0) {
        answers = true;
        fileSystem.silent = false;
        heldMs = platform::realMonotonicMs() - fileSystem.heldSinceMs;
    }
    const size_t resumed = resumeLinesLocked(ran.queue->fileSystem);
    if (!ran.held && !answers) return;
    m_boundLogged = m_boundLogged && !ran.held;
    lock.unlock();
    if (ran.held) {
        logInfo("%s: the job on %s returned after %lld ms", m_name, describe(ran.queue->files, ran.queue->name).c_str(),
                static_cast<long long>(platform::realMonotonicMs() - ran.sinceMs));
    }
    if (answers) {
        logInfo("%s: the file system at %s answers again after %lld ms: its held jobs have returned, and its %zu "
                "waiting jobs go on",
                m_name, mountPoint.c_str(), static_cast<long long>(heldMs), resumed);
    }
    lock.lock();
}

std::vector<std::string> DiskWriterPool::fileSystemsHoldingThreadsBut(const std::string& own) {
    std::vector<std::string> holders;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_fileSystems) {
        if (entry.second.held == 0) continue;
        if (entry.first == own) return {};
        holders.push_back(entry.second.mountPoint);
    }
    return holders;
}

DiskWriterPool::FileSystemLoad DiskWriterPool::loadOf(const std::string& device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_fileSystems.find(device);
    if (found == m_fileSystems.end()) return {};
    const FileSystem& fileSystem = found->second;
    return {fileSystem.running, fileSystem.ready, fileSystem.held, static_cast<int>(fileSystem.waiting.size())};
}

namespace {

thread_local bool t_onDiskThread = false;

}  // namespace

bool DiskWriterPool::onDiskThread() { return t_onDiskThread; }

void DiskWriterPool::run(size_t slot) {
    t_onDiskThread = true;
    std::shared_ptr<Queue> queue;  // the queue whose job this thread ran last, when it has more
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_running[slot].queue) jobReturnedLocked(slot, lock);
        // Back to the end of the line: the other writers' turns come first. This thread takes the
        // next turn itself, so no other thread needs waking.
        if (queue) enqueueLocked(std::move(queue));
        if (!waitForWorkLocked(slot, lock)) return;
        queue = std::move(m_ready.front());
        m_ready.pop_front();
        wakeForReadyLocked();
        if (countsFileSystems()) {
            FileSystem& fileSystem = m_fileSystems[queue->fileSystem];
            --fileSystem.ready;
            ++fileSystem.running;
        }
        m_running[slot].queue = queue;
        m_running[slot].sinceMs = platform::realMonotonicMs();
        m_running[slot].held = false;
        lock.unlock();
        if (!runNext(*queue)) queue.reset();
        lock.lock();
    }
}

bool DiskWriterPool::waitForWorkLocked(size_t slot, std::unique_lock<std::mutex>& lock) {
    // m_running may grow while this thread waits: its entry is looked up again each time.
    const auto waits = [this, slot] { return m_ready.empty() && !m_stopping && !m_running[slot].ending; };
    if (waits()) {
        ++m_idle;
        m_running[slot].waitsForWork = true;
        m_running[slot].idleSinceMs = platform::realMonotonicMs();
        do {
            // On top of the idle threads: the next job is this one's. A thread woken for a job that another
            // took first goes back there, and its idle time goes on, since it ran nothing.
            m_idleSlots.push_back(slot);
            m_wakes[slot].wait(lock, [this, slot] {
                return m_running[slot].woken || m_stopping || m_running[slot].ending;
            });
            if (m_running[slot].woken) {
                m_running[slot].woken = false;
                --m_woken;
            } else {
                forgetIdleLocked(slot);
            }
        } while (waits());
        --m_idle;
        m_running[slot].waitsForWork = false;
    }
    if (m_running[slot].ending) {
        // Past the base and idle: the next step joins it. It was woken for no job, so no job waits for it.
        m_running[slot].ended = true;
        --m_threadCount;
        return false;
    }
    return !m_ready.empty();  // or stopping, and every queued job has run
}

void DiskWriterPool::wakeForReadyLocked() {
    // The thread that waited least was busy last: under light work the same few take every job, and the
    // others stay idle until they end. One is woken at a time, and it wakes the next as it takes a job while
    // more wait: the frames of many writers queued at once go to as many threads as are needed to run them
    // as they come (a busy thread takes the next job itself), not to one thread each, and a thread whose
    // job blocks has woken another before it runs it.
    if (m_ready.empty() || m_woken > 0 || m_idleSlots.empty()) return;
    const size_t slot = m_idleSlots.back();
    m_idleSlots.pop_back();
    m_running[slot].woken = true;
    ++m_woken;
    m_wakes[slot].notify_one();
}

void DiskWriterPool::forgetIdleLocked(size_t slot) {
    const auto found = std::find(m_idleSlots.begin(), m_idleSlots.end(), slot);
    if (found != m_idleSlots.end()) m_idleSlots.erase(found);
}

bool DiskWriterPool::runNext(Queue& queue) {
    Queue::Entry entry;
    bool hasJob = false;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        // A recording's queue may have dropped every job it had for the recordings' budget while it waited
        // for a thread (in line, in its file system's line, or on its way there): it then ends as after a
        // job, having run none.
        hasJob = !queue.jobs.empty();
        if (hasJob) {
            entry = std::move(queue.jobs.front());
            queue.jobs.pop_front();
            queue.running = true;
        }
    }
    if (hasJob) {
        StallHook::instance().holdIfNamed(queue.name);
        runGuarded(entry.job);
        entry.job = nullptr;  // what the job holds goes before its writer is seen idle
        if (queue.giveUpAtMs != 0) callReturned(queue);
    }
    std::shared_ptr<Queue> follower;
    bool more = false;
    int64_t shedJobs = -1;  // an episode of drops for the recordings' budget ends with these: all is written
    int64_t shedBytes = 0;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.running = false;
        queue.queuedBytes -= entry.bytes;
        more = !queue.jobs.empty();
        // Its disk took this job: what waits has waited since now.
        if (queue.budgeted) queue.budgeted->setWaitingSince(more ? platform::realMonotonicMs() : 0);
        if (!more && queue.shedding && !queue.shedToKeyFrame) {
            queue.shedding = false;
            shedJobs = std::exchange(queue.shedDropped, 0);
            shedBytes = std::exchange(queue.shedDroppedBytes, 0);
        }
        if (!more) {
            queue.scheduled = false;
            if (queue.letsFollowerGo()) follower = std::move(queue.follower);
        }
    }
    if (queue.budgeted) queue.budgeted->shrink(entry.bytes);
    if (shedJobs >= 0) Writer::logDropsEnd(queue.files, queue.name, shedJobs, shedBytes, false);
    if (more) return true;
    queue.idle.notify_all();
    release(std::move(follower));
    tellWritten(queue.files == Files::kCall ? &queue.name : nullptr);
    return false;
}

void DiskWriterPool::release(std::shared_ptr<Queue> queue) {
    while (queue) {
        std::shared_ptr<Queue> next;
        bool ready = false;
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            queue->awaiting = false;
            queue->leader.reset();
            if (queue->held) return;  // it goes on when let start, and its follower after it
            ready = !queue->jobs.empty();
            if (ready) {
                queue->scheduled = true;
            } else if (queue->letsFollowerGo()) {
                next = std::move(queue->follower);
            }
        }
        if (ready) {
            makeReady(std::move(queue));
            return;
        }
        queue = std::move(next);
    }
}

void DiskWriterPool::tellWritten(const std::string* callName) {
    {
        // A waiter checks the queues under it: no lost wake-up.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (callName != nullptr) {
            const auto call = m_calls.find(*callName);
            if (call != m_calls.end() && --call->second == 0) m_calls.erase(call);
        }
    }
    m_written.notify_all();
}

void DiskWriterPool::follow(const std::shared_ptr<Queue>& queue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_latest.size() >= m_sweepAt) {
        for (auto entry = m_latest.begin(); entry != m_latest.end();) {
            entry = entry->second.expired() ? m_latest.erase(entry) : std::next(entry);
        }
        m_sweepAt = std::max<size_t>(64, 2 * m_latest.size());
    }
    std::weak_ptr<Queue>& latest = m_latest[queue->name];
    if (std::shared_ptr<Queue> previous = latest.lock()) {
        std::lock_guard<std::mutex> previousLock(previous->mutex);
        // The latest of its name has no follower yet; one that waits itself passes the wait on.
        if (previous->hasWork() || previous->awaiting || previous->held || !previous->letsFollowerGo()) {
            previous->follower = queue;
            queue->awaiting = true;  // not shared with anyone yet
            queue->leader = previous;
        }
    }
    latest = queue;
}

std::vector<DiskWriterPool::Unwritten> DiskWriterPool::waitUntilWritten(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        std::vector<Unwritten> writing;
        for (const auto& entry : m_latest) {
            // The latest writer of the name, and the earlier ones whose jobs it waits for.
            Unwritten left{entry.first, Files::kRecording, 0, 0};
            bool busy = false;
            for (std::shared_ptr<Queue> queue = entry.second.lock(); queue;) {
                std::shared_ptr<Queue> earlier;
                {
                    std::lock_guard<std::mutex> queueLock(queue->mutex);
                    busy = busy || queue->hasWork() || queue->awaiting;
                    left.files = queue->files;
                    left.jobs += static_cast<int64_t>(queue->jobs.size()) + (queue->running ? 1 : 0);
                    left.bytes += queue->queuedBytes;
                    if (queue->awaiting) earlier = queue->leader.lock();
                }
                queue = std::move(earlier);
            }
            if (busy) writing.push_back(left);
        }
        for (const auto& call : m_calls) writing.push_back({call.first, Files::kCall, call.second, 0});
        if (writing.empty() || m_written.wait_until(lock, deadline) == std::cv_status::timeout) return writing;
    }
}

