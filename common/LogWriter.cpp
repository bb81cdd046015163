/*
 * Runs the writer thread and the queue it drains. queue() builds each event on the caller's thread
 * and appends it with its byte cost under mutex_. run() writes the front event with the lock
 * released, then pops it. end() and the destructor stop the writer. ending_ lets the writer drain
 * the queue first, while stopping_ makes it leave before its next write. dropped_ counts refused
 * lines until the queue falls to half its bound, when queueDroppedCountIfRoom appends the count
 * line.
 */
#include "common/LogWriter.h"

#include "common/ThreadName.h"

#include <log4cpp/Category.hh>
#include <log4cpp/NDC.hh>

LogWriter::LogWriter(log4cpp::Category& category, size_t queueBytes) : category_(category), queueBytes_(queueBytes) {
    thread_ = std::thread([this] { run(); });
    nameThread(thread_, "log-writer");
}

LogWriter::~LogWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
        // Both flags: the writer leaves before its next write, so lines still queued are never
        // written, while join() still waits out a write in progress.
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LogWriter::queue(log4cpp::Priority::Value priority, const std::string& message) {
    const size_t bytes = bytesOf(message);
    std::unique_lock<std::mutex> lock(mutex_);
    if (ending_) return;
    // The dropped_ == 0 test keeps a gap whole: once one line is refused, every later line is
    // refused too until the count line is queued. Example: bound 1000, 900 queued, a 200-byte line
    // is dropped.
    if (dropped_ == 0 && queuedBytes_ + bytes <= queueBytes_) {
        // What Category::_logUnconditionally2 makes, here on the calling thread.
        queue_.emplace_back(category_.getName(), message, log4cpp::NDC::get(), priority);
        queuedBytes_ += bytes;
    } else {
        ++dropped_;
        // A line longer than half the bound may be dropped while the queue has room: counted at once.
        queueDroppedCountIfRoom();
    }
    // Notified even for a dropped line, since a count line may have just been queued.
    lock.unlock();
    wake_.notify_one();
}

bool LogWriter::end(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    ending_ = true;
    wake_.notify_one();
    // On timeout the predicate is still false; stopping_ then makes the writer quit after the
    // write it is in.
    if (stopped_.wait_for(lock, bound, [this] { return stoppedWriting_; })) return true;
    stopping_ = true;
    return false;
}

void LogWriter::waitUntilStopped() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_.wait(lock, [this] { return stoppedWriting_; });
}

void LogWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || ending_ || !queue_.empty(); });
        // With ending_ alone the loop goes on until the queue is empty, so end() gets everything
        // written.
        if (stopping_ || queue_.empty()) break;
        const log4cpp::LoggingEvent& event = queue_.front();
        lock.unlock();
        category_.callAppenders(event);
        lock.lock();
        // The bytes are freed only after the write, so the line being written still counts against
        // the bound.
        queuedBytes_ -= bytesOf(event.message);
        queue_.pop_front();
        queueDroppedCountIfRoom();
    }
    stoppedWriting_ = true;
    stopped_.notify_all();
}

void LogWriter::queueDroppedCountIfRoom() {
    // The count line is exempt from the bound. Example: bound 1000 queues it once 500 bytes or
    // fewer wait.
    if (dropped_ == 0 || queuedBytes_ > queueBytes_ / 2) return;
    // Written whatever the category's priority: it tells that lines of the log are missing.
    const std::string text = "log: " + std::to_string(dropped_) +
                             " lines were dropped while the log did not keep up (at most " +
                             std::to_string(queueBytes_) + " bytes of lines wait to be written)";
    queue_.emplace_back(category_.getName(), text, log4cpp::NDC::get(), log4cpp::Priority::WARN);
    queuedBytes_ += bytesOf(text);
    dropped_ = 0;
}
