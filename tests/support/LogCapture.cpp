#include "tests/support/LogCapture.h"

#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>

#include <mutex>
#include <sstream>

namespace testsupport {

struct LogCapture::State {
    std::ostringstream stream;
    log4cpp::Appender* appender = nullptr;
    log4cpp::Priority::Value previousPriority = log4cpp::Priority::NOTSET;
};

LogCapture::LogCapture() : state_(std::make_unique<State>()) {
    auto* appender = new log4cpp::OstreamAppender("capture", &state_->stream);
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern("%p %m%n");
    appender->setLayout(layout);
    state_->appender = appender;
    log4cpp::Category& root = log4cpp::Category::getRoot();
    state_->previousPriority = root.getPriority();
    root.setPriority(log4cpp::Priority::DEBUG);
    root.addAppender(appender);  // the category owns the appender
}

LogCapture::~LogCapture() {
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.removeAppender(state_->appender);
    root.setPriority(state_->previousPriority);
}

std::string LogCapture::text() const { return state_->stream.str(); }

}  // namespace testsupport
