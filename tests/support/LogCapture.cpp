#include "tests/support/LogCapture.h"

#include "common/RootLogChange.h"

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

// The root category is changed under the log's own lock (changeRootLog): threads of the code under test
// may log meanwhile, and the first of them may be making log4cpp's objects.
LogCapture::LogCapture() : state_(std::make_unique<State>()) {
    state_->appender = new MemoryAppender();
    changeRootLog([&](log4cpp::Category& root) {
        state_->previousPriority = root.getPriority();
        root.setPriority(log4cpp::Priority::DEBUG);
        root.addAppender(state_->appender);
    });
}

LogCapture::~LogCapture() {
    changeRootLog([&](log4cpp::Category& root) {
        root.removeAppender(state_->appender);
        root.setPriority(state_->previousPriority);
    });
}

std::string LogCapture::text() const { return state_->appender->text(); }

}  // namespace testsupport
