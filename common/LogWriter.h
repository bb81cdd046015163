#pragma once

#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/Priority.hh>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace log4cpp {
class Category;
}

// Hands log lines to a category's appenders on a thread of its own ("log-writer"), so that a thread that
// logs never waits for the log's disk. queue() makes the line's log4cpp event on the calling thread, as
// the category itself would (the time, priority and thread id are the caller's), and queues it; the
// writer passes the events to the category's appenders (Category::callAppenders) in the order they were
// queued. Callers and the writer share one lock, which neither holds across a write.
//
// Bounded: at most `queueBytes` of lines wait, the one being written included; a line counts its text
// and the size of its event, so that many short lines are bounded too. A line that does not fit is
// dropped whole and counted, and so is every line after it until the writer has written the queue down
// to half the bound: then one WARN line, queued where the lines are missing, says how many were dropped.
// A log that does not keep up thus shows gaps with their sizes, not lines missing here and there.
//
// Lines still queued when the process crashes are lost: the crash handler writes its dump and the
// process dies without waiting for this thread.
class LogWriter {
public:
    // Starts the thread; throws std::system_error when the system refuses it. `category` is not owned:
    // the writer uses it until it has stopped (see end()).
    LogWriter(log4cpp::Category& category, size_t queueBytes);
    // Stops the thread and waits for it, a write in progress included; lines still queued are dropped
    // (end() writes them first).
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Safe from any thread; does no I/O. Lines queued once end() was called are dropped.
    void queue(log4cpp::Priority::Value priority, const std::string& message);

    // Takes no more lines and lets the writer write what is queued, waiting at most `bound`. True when the
    // writer has stopped: it never touches the category again. False when it has not: it stops after the
    // write it is in (a disk that does not answer may hold it there for good) and writes nothing more.
    [[nodiscard]] bool end(std::chrono::milliseconds bound);

    // After an end() that returned false: waits, without a bound, until the writer is out of its write
    // and has stopped.
    void waitUntilStopped();

private:
    void run();
    size_t bytesOf(const std::string& message) const { return message.size() + sizeof(log4cpp::LoggingEvent); }
    // Queues the WARN line that counts the dropped lines once the queue is down to half its bound.
    void queueDroppedCountIfRoom();

    log4cpp::Category& category_;
    const size_t queueBytes_;

    std::mutex mutex_;
    std::condition_variable wake_;     // the writer waits for a line or the end
    std::condition_variable stopped_;  // end() and waitUntilStopped() wait for the writer to stop
    // Guarded by mutex_. The writer writes the front event without the lock: callers only add at the back,
    // which leaves a deque's elements where they are, and the writer alone takes the front away.
    std::deque<log4cpp::LoggingEvent> queue_;
    size_t queuedBytes_ = 0;     // of the queued lines, the one being written included
    uint64_t dropped_ = 0;       // lines dropped since the last count line
    bool ending_ = false;        // no more lines are taken; the writer stops once the queue is written
    bool stopping_ = false;      // the writer stops before its next write
    bool stoppedWriting_ = false;  // the writer has left its loop and touches the category no more

    std::thread thread_;  // last: it starts once everything it uses is made
};
