#include "common/PacedTaskPool.h"

#include "common/DiskWriterPool.h"
#include "common/Log.h"
#include "common/StartThread.h"
#include "platform/Clock.h"


#include <chrono>
#include <exception>

namespace {

// Enough that a file read waiting on a slow disk does not hold up every player; few enough that
// thousands of players cost a handful of threads.
constexpr int kSharedThreads = 4;

// What a task's call returned, or `failed` when it threw: the throw ends the task, and is logged.
template <typename Result, typename Call>
Result callLogged(const Call& call, Result failed) {
    try {
        return call();
    } catch (const std::exception& error) {
        logWarn("PacedTaskPool: a task ended on an error: %s", error.what());
    } catch (...) {
        logWarn("PacedTaskPool: a task ended on an unknown error");
    }
    return failed;
}

}  // namespace

PacedTaskPool::PacedTaskPool(int threads, const char* name) {
    startThreads(m_threads, "PacedTaskPool", threads, [this] { run(); });
    for (std::thread& thread : m_threads) nameThread(thread, name);
}

PacedTaskPool::~PacedTaskPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) thread.join();
    // A step still on the disk threads queues its task again here when it ends.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_diskStepsEnded.wait(lock, [this] { return m_diskSteps == 0; });
}

PacedTaskPool& PacedTaskPool::shared() {
    static PacedTaskPool* const pool = new PacedTaskPool(kSharedThreads, "paced-tasks");
    return *pool;
}

PacedTaskPool::TaskRef PacedTaskPool::schedule(Step step, int64_t delayMs) {
    return queueNew(std::make_shared<Task>(std::move(step)), nullptr, delayMs);
}

PacedTaskPool::TaskRef PacedTaskPool::scheduleAfter(const TaskRef& previous, Step step, int64_t delayMs) {
    return queueNew(std::make_shared<Task>(std::move(step)), previous, delayMs);
}

PacedTaskPool::TaskRef PacedTaskPool::scheduleOnDisk(std::string diskName, Step step, int64_t delayMs,
                                                     OffDiskCheck offDisk) {
    return queueNew(std::make_shared<Task>(std::move(step), std::move(diskName), std::move(offDisk)), nullptr,
                    delayMs);
}

PacedTaskPool::TaskRef PacedTaskPool::scheduleAfterOnDisk(const TaskRef& previous, std::string diskName, Step step,
                                                          int64_t delayMs, GiveUp giveUp) {
    std::shared_ptr<const GiveUp> held;
    if (giveUp.gaveUp) {
        held = std::make_shared<const GiveUp>(std::move(giveUp));
        step = [step = std::move(step), held] { return step(); };
    }
    return queueNew(std::make_shared<Task>(std::move(step), std::move(diskName), nullptr, held), previous, delayMs);
}

PacedTaskPool::TaskRef PacedTaskPool::queueNew(TaskRef task, const TaskRef& previous, int64_t delayMs) {
    const int64_t delay = delayMs > 0 ? delayMs : 0;
    TaskRef last = withoutStoppedTail(previous);
    while (last) {
        {
            std::lock_guard<std::mutex> lock(last->m_mutex);
            if (last->m_successor) {  // the end of the chain is what the new task follows
                last = last->m_successor;
                continue;
            }
            const bool ended = !last->m_running && !last->m_awaiting && (last->m_cancelled || !last->m_step);
            if (ended) break;
            task->m_awaiting = true;
            task->m_firstDelayMs = delay;
            task->m_predecessor = last;
            last->m_successor = task;
        }
        limitAwaiting(task);
        return task;
    }
    enqueue(task, platform::realMonotonicMs() + delay);
    return task;
}

PacedTaskPool::TaskRef PacedTaskPool::withoutStoppedTail(TaskRef tail) {
    while (tail) {
        // Stopped, or given up, before its first step: its step is gone (a cancel keeps the step until its
        // wait for the task before it ends, and such a task stays where it is).
        const auto stoppedTail = [&tail] {
            return tail->m_awaiting && tail->m_cancelled && !tail->m_step && !tail->m_successor;
        };
        TaskRef before;
        {
            std::lock_guard<std::mutex> lock(tail->m_mutex);
            if (!stoppedTail()) return tail;
            before = tail->m_predecessor.lock();
        }
        if (!before) return tail;
        Step finished;
        TaskRef limit;
        {
            std::lock_guard<std::mutex> outer(before->m_mutex);
            if (before->m_successor != tail) return tail;  // released meanwhile: it has ended
            // A task's lock is taken before its successor's, never after.
            std::lock_guard<std::mutex> inner(tail->m_mutex);
            if (!stoppedTail()) return tail;
            before->m_successor = nullptr;
            tail->m_awaiting = false;
            tail->m_predecessor.reset();
            finished = std::move(tail->m_step);
            tail->m_step = nullptr;
            limit = std::move(tail->m_awaitLimit);
        }
        tail->m_idle.notify_all();  // a cancel may wait for it
        finished = nullptr;
        stop(limit);
        tail = std::move(before);
    }
    return tail;
}

void PacedTaskPool::limitAwaiting(const TaskRef& task) {
    const std::shared_ptr<const GiveUp> giveUp = task->m_giveUp.lock();
    if (!giveUp) return;
    const std::weak_ptr<Task> waiting = task;
    TaskRef limit = schedule(
        [this, waiting]() -> int64_t {
            giveUpAwaiting(waiting.lock());
            return -1;
        },
        DiskWriterPool::calls().giveUpMs());
    {
        std::lock_guard<std::mutex> lock(task->m_mutex);
        if (task->m_awaiting && !task->m_cancelled) {
            task->m_awaitLimit = std::move(limit);
            return;
        }
    }
    stop(limit);  // it has begun, or been stopped, meanwhile
}

void PacedTaskPool::giveUpAwaiting(const TaskRef& task) {
    if (!task) return;
    std::shared_ptr<const GiveUp> giveUp;
    Step finished;
    {
        std::lock_guard<std::mutex> lock(task->m_mutex);
        if (!task->m_awaiting || task->m_cancelled) return;
        // Whether it starts or is given up is decided here, under its lock, as release decides it.
        task->m_cancelled = true;
        giveUp = task->m_giveUp.lock();
        finished = std::move(task->m_step);
        task->m_step = nullptr;
        task->m_awaitLimit.reset();  // this step's own task, which the pool holds while it runs
    }
    finished = nullptr;
    if (!giveUp || !giveUp->gaveUp) return;
    (void)callLogged<bool>(
        [&giveUp] {
            giveUp->gaveUp();
            return true;
        },
        false);
}

void PacedTaskPool::cancel(const TaskRef& task) {
    if (!task) return;
    Step finished;
    TaskRef next;
    {
        std::unique_lock<std::mutex> lock(task->m_mutex);
        task->m_cancelled = true;
        if (task->m_running && task->m_runner == std::this_thread::get_id()) return;  // its own step
        task->m_idle.wait(lock, [&task] { return !task->m_running && !task->m_awaiting; });
        finished = std::move(task->m_step);
        task->m_step = nullptr;
        next = std::move(task->m_successor);
    }
    // What the step captured goes now, outside the task's lock, and the queue's entry with it.
    finished = nullptr;
    dequeue(task);
    release(std::move(next));
}

void PacedTaskPool::stop(const TaskRef& task) {
    if (!task) return;
    Step finished;
    TaskRef next;
    TaskRef limit;
    const bool ended = markCancelled(task, finished, next, limit);
    finished = nullptr;
    stop(limit);
    if (!ended) {
        // A step in progress, or the task it waits for, hands on when it ends.
        withdrawDiskStep(task);
        return;
    }
    dequeue(task);
    release(std::move(next));
}

void PacedTaskPool::withdrawDiskStep(const TaskRef& task) {
    std::function<bool()> withdraw;
    {
        std::lock_guard<std::mutex> lock(task->m_mutex);
        // A disk step that has begun has its runner; one that has ended has its task no longer running.
        if (!task->m_running || task->m_runner != std::thread::id()) return;
        withdraw = task->m_withdrawStep;
    }
    // Its answer, done(true), ends the task as a given-up step does.
    if (withdraw) (void)withdraw();
}

bool PacedTaskPool::markCancelled(const TaskRef& task, Step& finished, TaskRef& next, TaskRef& limit) {
    std::lock_guard<std::mutex> lock(task->m_mutex);
    task->m_cancelled = true;
    if (task->m_running) return false;
    if (task->m_awaiting) {
        // It never runs: what its step holds goes now. It stays in its chain until the task it waits for
        // ends, or a new task takes its place.
        finished = std::move(task->m_step);
        task->m_step = nullptr;
        limit = std::move(task->m_awaitLimit);
        return false;
    }
    finished = std::move(task->m_step);
    task->m_step = nullptr;
    next = std::move(task->m_successor);
    return true;
}

void PacedTaskPool::release(TaskRef task) {
    while (task) {
        Step finished;
        TaskRef next;
        TaskRef limit;
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(task->m_mutex);
            task->m_awaiting = false;
            task->m_predecessor.reset();
            limit = std::move(task->m_awaitLimit);
            if (!task->m_cancelled) {
                enqueue(task, platform::realMonotonicMs() + task->m_firstDelayMs);
                queued = true;
            } else {
                finished = std::move(task->m_step);
                task->m_step = nullptr;
                next = std::move(task->m_successor);
            }
        }
        stop(limit);
        if (queued) return;
        task->m_idle.notify_all();  // a cancel may wait for the task it was scheduled after
        finished = nullptr;
        task = std::move(next);
    }
}

size_t PacedTaskPool::waitingTasks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

void PacedTaskPool::enqueue(const TaskRef& task, int64_t due) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const QueueKey key{due, m_order++};
        m_queue.emplace(key, task);
        task->m_queuedAt = key;
        // A task due before the time a thread already waits for needs a thread sooner; one due after it
        // is found by that thread once it wakes.
        wake = due < m_timedWaitUntil;
    }
    if (wake) m_wake.notify_one();
}

void PacedTaskPool::dequeue(const TaskRef& task) {
    TaskRef entry;  // the pool's reference goes outside the pool's lock
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!task->m_queuedAt) return;
    const auto found = m_queue.find(*task->m_queuedAt);
    task->m_queuedAt.reset();
    if (found == m_queue.end()) return;
    entry = std::move(found->second);
    m_queue.erase(found);
}

void PacedTaskPool::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (m_queue.empty()) {
            m_wake.wait(lock);
            continue;
        }
        // The real clock, not the replaceable one: the threads sleep in real time whatever clock a test
        // installs, and a step's delay is a real wait.
        const auto first = m_queue.begin();
        const int64_t due = first->first.first;
        const int64_t wait = due - platform::realMonotonicMs();
        if (wait > 0) {
            if (due >= m_timedWaitUntil) {
                m_wake.wait(lock);  // another thread wakes at that time or sooner
                continue;
            }
            m_timedWaitUntil = due;
            m_wake.wait_for(lock, std::chrono::milliseconds(wait));
            if (m_timedWaitUntil == due) m_timedWaitUntil = kNoTimedWait;
            continue;
        }
        TaskRef task = std::move(first->second);
        m_queue.erase(first);
        task->m_queuedAt.reset();
        // A disk task's step is only handed to the disk threads, and this thread is back at once to wait
        // for the next; any other step may take long, and the tasks behind it need another thread.
        const bool handOff = !task->m_diskName.empty();
        const bool wakeAnother = !handOff && !m_queue.empty() && m_timedWaitUntil == kNoTimedWait;
        ++m_busy;
        lock.unlock();
        if (wakeAnother) m_wake.notify_one();
        runStep(task);
        task.reset();  // the last reference may go here, outside the pool's lock
        --m_busy;
        lock.lock();
    }
}

void PacedTaskPool::runStep(const TaskRef& task) {
    const bool onDisk = !task->m_diskName.empty();
    {
        std::lock_guard<std::mutex> lock(task->m_mutex);
        if (task->m_cancelled || !task->m_step) return;
        task->m_running = true;
        // A disk step's runner is the disk thread that takes it; until then a cancel from this thread
        // (another task's step) must wait for it like any other. Its check off the disk runs here.
        task->m_runner = onDisk && !task->m_offDisk ? std::thread::id() : std::this_thread::get_id();
    }
    if (onDisk && task->m_offDisk) {
        if (const std::optional<int64_t> answer = checkOffDisk(task)) {
            finishStep(task, *answer);
            return;
        }
        std::lock_guard<std::mutex> lock(task->m_mutex);
        task->m_runner = std::thread::id();
    }
    if (onDisk) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_diskSteps;
        }
        if (handToDisk(task)) return;
        // No disk thread could be had: the step runs here rather than never, and the tasks behind it
        // need another thread meanwhile.
        m_wake.notify_one();
        diskStepEnded();
        std::lock_guard<std::mutex> lock(task->m_mutex);
        task->m_runner = std::this_thread::get_id();
    }
    finishStep(task, callStep(task));
}

bool PacedTaskPool::handToDisk(const TaskRef& task) {
    auto next = std::make_shared<int64_t>(-1);
    DiskWriterPool::WaitedCall call;
    call.name = task->m_diskName;
    call.job = [task, next] {
        {
            std::lock_guard<std::mutex> lock(task->m_mutex);
            // Stopped while it waited for this thread: it never starts, and the task ends (*next is -1).
            if (task->m_cancelled) return;
            task->m_runner = std::this_thread::get_id();
        }
        *next = callStep(task);
    };
    // A step given up ends the task: the step after it would wait for the same disk.
    call.done = [this, task, next](bool givenUp) {
        finishStep(task, givenUp ? -1 : *next);
        diskStepEnded();
    };
    const std::shared_ptr<const GiveUp> giveUp = task->m_giveUp.lock();
    if (!giveUp) return DiskWriterPool::calls().runCallOrGiveUp(std::move(call));
    if (!task->m_stepTaken) call.doing = giveUp->firstStep;
    task->m_stepTaken = true;
    call.gaveUp = [giveUp] { giveUp->gaveUp(); };
    DiskWriterPool::CallPlace place;
    // Under the task's lock, which the job takes as it begins: a stop that finds the step handed out finds
    // how to withdraw it.
    std::lock_guard<std::mutex> lock(task->m_mutex);
    if (!DiskWriterPool::calls().runCallOrGiveUp(std::move(call), &place)) return false;
    task->m_withdrawStep = [place] { return DiskWriterPool::calls().withdrawCall(place); };
    return true;
}

void PacedTaskPool::diskStepEnded() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_diskSteps == 0) m_diskStepsEnded.notify_all();
}

int64_t PacedTaskPool::callStep(const TaskRef& task) {
    // The step is not changed while it runs: cancel waits for the end of the run before it lets go.
    return callLogged<int64_t>(task->m_step, -1);
}

std::optional<int64_t> PacedTaskPool::checkOffDisk(const TaskRef& task) {
    if (!task->m_offDisk) return std::nullopt;
    return callLogged<std::optional<int64_t>>(task->m_offDisk, int64_t{-1});
}

void PacedTaskPool::finishStep(const TaskRef& task, int64_t next) {
    Step finished;
    TaskRef successor;
    {
        std::lock_guard<std::mutex> lock(task->m_mutex);
        task->m_running = false;
        if (task->m_cancelled || next < 0) {
            finished = std::move(task->m_step);
            task->m_step = nullptr;
            successor = std::move(task->m_successor);
            task->m_withdrawStep = nullptr;
        } else {
            enqueue(task, platform::realMonotonicMs() + next);
        }
    }
    task->m_idle.notify_all();
    finished = nullptr;
    release(std::move(successor));
}
