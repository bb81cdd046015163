#include "tests/support/LogCapture.h"

#include "common/Log.h"

#include <log4cpp/Category.hh>
#include <log4cpp/LayoutAppender.hh>
#include <log4cpp/PatternLayout.hh>

#include <mutex>

namespace testsupport {
namespace {

// Keeps every formatted line in memory; readers may look while other threads still log.
class MemoryAppender : public log4cpp::LayoutAppender {
public:
    MemoryAppender() : log4cpp::LayoutAppender("capture") {
        auto* layout = new log4cpp::PatternLayout();
        layout->setConversionPattern("%p %m%n");
        setLayout(layout);
    }

    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

    void close() override {}

protected:
    void _append(const log4cpp::LoggingEvent& event) override {
        std::string line = _getLayout().format(event);
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += line;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace

struct LogCapture::State {
    MemoryAppender* appender = nullptr;  // owned by the root category while attached
    log4cpp::Priority::Value previousPriority = log4cpp::Priority::NOTSET;
};

LogCapture::LogCapture() : state_(std::make_unique<State>()) {
    state_->appender = new MemoryAppender();
    log4cpp::Category& root = log4cpp::Category::getRoot();
    state_->previousPriority = root.getPriority();
    root.setPriority(log4cpp::Priority::DEBUG);
    takeRootLogPriority();
    root.addAppender(state_->appender);
}

LogCapture::~LogCapture() {
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.removeAppender(state_->appender);
    root.setPriority(state_->previousPriority);
    takeRootLogPriority();
}

std::string LogCapture::text() const { return state_->appender->text(); }

}  // namespace testsupport
