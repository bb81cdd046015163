#include "http/HttpDeliveryLine.h"

#include <deque>
#include <exception>
#include <mutex>

#include "common/BlockingJobPool.h"
#include "common/DiskWriterPool.h"
#include "common/PacedTaskPool.h"

#include <optional>

std::atomic<int> HttpDeliveryLine::s_busyLines{0};
std::atomic<uint64_t> HttpDeliveryLine::s_postedTasks{0};

// The line's state, shared with the pools. `busy` from the first post until the queue has run dry
// (or the line ended): exactly one pool entry or job of the line exists meanwhile, so no two threads
// ever run its steps at once.
struct HttpDeliveryLine::Core : std::enable_shared_from_this<HttpDeliveryLine::Core> {
    explicit Core(std::function<void(const char*)> failedCall) : failed(std::move(failedCall)) {}

    // One turn on a pool thread: the current step once; returns the pool's delay for the next turn,
    // or -1 when the line has nothing more for the pool (done, ended, or waiting for a job).
    int64_t turn();
    // Under the lock, with `ending` set and nothing in progress: the line stops for good.
    void finish(std::unique_lock<std::mutex>& lock);
    // Under the lock, with nothing in progress: destroys `held` (a step, what a step asked for) outside
    // the lock while the line still counts as in progress, so that end() cannot finish the line
    // meanwhile: what they capture may reach the line's holder (a connection, its session), which
    // `ended` lets go of. Then finishes the line when it is ending; false when it has finished.
    template <class... Held>
    bool drop(std::unique_lock<std::mutex>& lock, Held&... held);
    // Under the lock.
    void schedule(int64_t delayMs) {
        turns = PacedTaskPool::shared().schedule([core = shared_from_this()] { return core->turn(); }, delayMs);
    }
    // Queues the job on the blocking pool, or on the disk threads when `diskName` is not empty (given up
    // for `notAnswering` when its disk does not answer it in time); false when the pool refuses it.
    bool runJob(std::function<void()> job, BlockingJobPool::Kind kind, const std::string& diskName,
                std::function<void()> notAnswering);
    // The disk did not answer the job in progress in time: `notAnswering` runs on the line in its place.
    void jobGivenUp(std::function<void()> notAnswering);
    // A job given up, or one that may have been, has returned (or will never run): the line goes on, with
    // the job's step when it answered.
    void jobDone(bool givenUp, bool threw);
    // See HttpDeliveryLine::resume.
    void resume();
    // Under the lock: the waiting step of that wait runs again.
    void resumeParked(uint64_t wait);
    void report(const std::exception_ptr& error);

    const std::function<void(const char* reason)> failed;
    std::mutex mutex;
    std::deque<Step> queue;          // mutex
    Step current;                    // mutex; the task whose steps run now, null between tasks
    size_t continuationsAt = 0;      // mutex; where the current task's continuations go in the queue
    bool busy = false;               // mutex
    bool inProgress = false;         // mutex; a step or job of the line runs now
    // mutex; a disk job given up while it ran has not returned: it may use what the line's steps use, so the
    // line starts no other task and does not finish until it has.
    bool jobHeld = false;
    bool waitsForJob = false;        // mutex; and the line's turns have stopped for it
    bool ending = false;             // mutex
    bool finished = false;           // mutex
    bool parked = false;             // mutex; the current step waits for a resume
    bool resumeAsked = false;        // mutex; resume() came while the current step ran
    uint64_t waits = 0;              // mutex; counts the parks, so that a late time limit finds nothing
    std::function<void()> onEnded;   // mutex
    // mutex; the pool's task that runs the line's turns, and the time limit of the latest park: an
    // ended line takes both out of the pool rather than leave them there until they are due.
    PacedTaskPool::TaskRef turns;
    PacedTaskPool::TaskRef parkLimit;
};

HttpDeliveryLine::HttpDeliveryLine(std::function<void(const char* reason)> failed)
    : m_core(std::make_shared<Core>(std::move(failed))) {}

HttpDeliveryLine::Step HttpDeliveryLine::once(std::function<void()> action) {
    return [action = std::move(action)] {
        action();
        return Next::done();
    };
}

HttpDeliveryLine::Step HttpDeliveryLine::onDisk(std::string name, Step step, std::function<void()> notAnswering) {
    // What the step answered on the disk thread, taken by the run on the line that follows.
    struct State {
        Step step;
        std::optional<Next> answered;
    };
    auto state = std::make_shared<State>(State{std::move(step), std::nullopt});
    return [state, name = std::move(name), notAnswering = std::move(notAnswering)]() -> Next {
        if (!state->answered) {
            return Next::afterDiskJob(name, [state] { state->answered = state->step(); }, notAnswering);
        }
        Next next = std::move(*state->answered);
        state->answered.reset();
        return next;
    };
}

namespace {

// A step whose first run asks for the job `afterJob` names and whose second runs `then`.
HttpDeliveryLine::Step thenAfter(HttpDeliveryLine::Next afterJob, std::function<void()> then) {
    auto ran = std::make_shared<bool>(false);
    return [ran, afterJob = std::move(afterJob), then = std::move(then)] {
        if (!*ran) {
            *ran = true;
            return afterJob;
        }
        then();
        return HttpDeliveryLine::Next::done();
    };
}

}  // namespace

HttpDeliveryLine::Step HttpDeliveryLine::jobThen(std::function<void()> job, std::function<void()> then,
                                                 BlockingJobPool::Kind kind, std::function<void()> refused) {
    return thenAfter(Next::afterJob(std::move(job), kind, std::move(refused)), std::move(then));
}

HttpDeliveryLine::Step HttpDeliveryLine::diskJobThen(std::string name, std::function<void()> job,
                                                     std::function<void()> then) {
    return thenAfter(Next::afterDiskJob(std::move(name), std::move(job)), std::move(then));
}

bool HttpDeliveryLine::idle() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return !m_core->busy;
}

void HttpDeliveryLine::post(Task task) { postStep(once(std::move(task))); }

void HttpDeliveryLine::postStep(Step step) {
    ++s_postedTasks;
    std::lock_guard<std::mutex> lock(m_core->mutex);
    if (m_core->ending) return;
    m_core->queue.push_back(std::move(step));
    if (!m_core->busy) {
        m_core->busy = true;
        ++s_busyLines;
        m_core->schedule(0);
    }
}

void HttpDeliveryLine::resume() { m_core->resume(); }

std::function<void()> HttpDeliveryLine::resumer() const {
    return [core = m_core] { core->resume(); };
}

void HttpDeliveryLine::Core::resume() {
    std::lock_guard<std::mutex> lock(mutex);
    if (finished) return;
    if (parked) {
        resumeParked(waits);
    } else if (inProgress) {
        resumeAsked = true;
    }
}

void HttpDeliveryLine::Core::resumeParked(uint64_t wait) {
    if (finished || !parked || wait != waits) return;
    parked = false;
    schedule(0);
}

void HttpDeliveryLine::continueWith(Step step) {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    if (m_core->ending) return;
    m_core->queue.insert(m_core->queue.begin() + static_cast<std::ptrdiff_t>(m_core->continuationsAt), std::move(step));
    ++m_core->continuationsAt;
}

void HttpDeliveryLine::end(std::function<void()> ended) {
    std::unique_lock<std::mutex> lock(m_core->mutex);
    m_core->ending = true;
    m_core->onEnded = std::move(ended);
    if (!m_core->inProgress) m_core->finish(lock);
}

void HttpDeliveryLine::Core::finish(std::unique_lock<std::mutex>& lock) {
    if (finished || jobHeld) return;  // a held job's return finishes it
    finished = true;
    if (busy) {
        busy = false;
        --s_busyLines;
    }
    // What the dropped work holds goes outside the lock: its destructors may reach the line.
    std::deque<Step> dropped = std::move(queue);
    queue.clear();
    Step stopped = std::move(current);
    current = nullptr;
    std::function<void()> ended = std::move(onEnded);
    const PacedTaskPool::TaskRef lastTurn = std::move(turns);
    const PacedTaskPool::TaskRef lastLimit = std::move(parkLimit);
    lock.unlock();
    // A line that never had work for the pool leaves it unstarted.
    if (lastTurn || lastLimit) {
        PacedTaskPool::shared().stop(lastTurn);
        PacedTaskPool::shared().stop(lastLimit);
    }
    dropped.clear();
    stopped = nullptr;
    // The last use of the line: `ended` may delete its holder.
    if (ended) ended();
}

template <class... Held>
bool HttpDeliveryLine::Core::drop(std::unique_lock<std::mutex>& lock, Held&... held) {
    inProgress = true;
    lock.unlock();
    ((held = Held()), ...);
    lock.lock();
    inProgress = false;
    resumeAsked = false;  // a resume meanwhile came for no step
    if (!ending) return true;
    finish(lock);
    return false;
}

int64_t HttpDeliveryLine::Core::turn() {
    std::unique_lock<std::mutex> lock(mutex);
    if (finished) return -1;  // a turn queued before the line ended
    if (!current) {
        if (jobHeld) {
            waitsForJob = true;
            return -1;
        }
        if (queue.empty()) {
            busy = false;
            --s_busyLines;
            return -1;
        }
        current = std::move(queue.front());
        queue.pop_front();
        continuationsAt = 0;
    }
    inProgress = true;
    lock.unlock();
    Next next;
    try {
        next = current();
    } catch (...) {
        report(std::current_exception());
    }
    lock.lock();
    inProgress = false;
    const bool resumed = resumeAsked;
    resumeAsked = false;
    if (ending) {
        drop(lock, next);
        return -1;
    }
    if (next.parked) {
        // A resume that came while the step ran is for the wait it asks for now.
        if (resumed) return 0;
        parked = true;
        const uint64_t wait = ++waits;
        if (next.delayMs >= 0) {
            // The limit of an earlier park has nothing left to do.
            PacedTaskPool::TaskRef earlier = std::move(parkLimit);
            parkLimit = PacedTaskPool::shared().schedule(
                [core = shared_from_this(), wait]() -> int64_t {
                    std::lock_guard<std::mutex> limitLock(core->mutex);
                    core->resumeParked(wait);
                    return -1;
                },
                next.delayMs);
            lock.unlock();
            PacedTaskPool::shared().stop(earlier);
        }
        return -1;
    }
    if (next.delayMs < 0 && !next.job) {
        Step doneStep = std::move(current);
        current = nullptr;
        if (!drop(lock, doneStep)) return -1;
        return 0;  // the next task, or the end of the busy spell, on the next turn
    }
    if (next.job) {
        inProgress = true;
        lock.unlock();
        if (runJob(std::move(next.job), next.jobKind, next.diskName, std::move(next.diskNotAnswering))) return -1;
        // Refused: the step's answer for that takes its place and ends the task.
        lock.lock();
        inProgress = false;
        Step refusedStep = next.refused && !ending ? once(std::move(next.refused)) : Step();
        std::swap(current, refusedStep);
        if (!drop(lock, refusedStep, next)) return -1;
        return 0;
    }
    return next.delayMs;
}

bool HttpDeliveryLine::Core::runJob(std::function<void()> job, BlockingJobPool::Kind kind, const std::string& diskName,
                                    std::function<void()> notAnswering) {
    auto threw = std::make_shared<bool>(false);
    auto run = [core = shared_from_this(), job = std::move(job), threw]() mutable {
        try {
            job();
        } catch (...) {
            *threw = true;
            core->report(std::current_exception());
        }
        job = nullptr;
    };
    auto done = [core = shared_from_this(), threw](bool givenUp) { core->jobDone(givenUp, *threw); };
    if (diskName.empty()) {
        return BlockingJobPool::shared().submit(
            [run = std::move(run), done = std::move(done)]() mutable {
                run();
                done(false);
            },
            kind);
    }
    DiskWriterPool::WaitedCall call;
    call.name = diskName;
    call.job = std::move(run);
    call.done = std::move(done);
    // Either the job's step goes on or this runs, never both: what follows stays the line's.
    if (notAnswering) {
        call.gaveUp = [core = shared_from_this(), notAnswering = std::move(notAnswering)] {
            core->jobGivenUp(notAnswering);
        };
    }
    return DiskWriterPool::calls().runCallOrGiveUp(std::move(call));
}

void HttpDeliveryLine::Core::jobDone(bool givenUp, bool threw) {
    std::unique_lock<std::mutex> lock(mutex);
    if (givenUp) {
        jobHeld = false;
        if (ending) {
            if (!inProgress) finish(lock);
            return;
        }
        // A turn still under way goes on by itself.
        if (!waitsForJob) return;
        waitsForJob = false;
        schedule(0);
        return;
    }
    inProgress = false;
    if (ending) {
        finish(lock);
        return;
    }
    // A job that failed leaves its step nothing to go on with: the task ends there.
    if (threw) {
        Step failedStep = std::move(current);
        current = nullptr;
        if (!drop(lock, failedStep)) return;
    }
    schedule(0);
}

void HttpDeliveryLine::Core::jobGivenUp(std::function<void()> notAnswering) {
    std::unique_lock<std::mutex> lock(mutex);
    inProgress = false;
    // Until the job has returned (told by jobDone, at once for one that never ran).
    jobHeld = true;
    if (ending) return;
    Step givenUpStep = once(std::move(notAnswering));
    std::swap(current, givenUpStep);
    if (!drop(lock, givenUpStep)) return;
    schedule(0);
}

void HttpDeliveryLine::Core::report(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        failed(exception.what());
    } catch (...) {
        failed("unknown exception");
    }
}
