// The media server's entry point. For now it only has its logging: it says so and waits to be stopped.
#include "common/Log.h"
#include "platform/ExecutableFolder.h"

#include <log4cpp/BasicLayout.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>

#include <csignal>
#include <iostream>

int main() {
    auto* console = new log4cpp::OstreamAppender("console", &std::cout);
    console->setLayout(new log4cpp::BasicLayout());
    log4cpp::Category::getRoot().addAppender(console);
    log4cpp::Category::getRoot().setPriority(log4cpp::Priority::INFO);

    logInfo("zelkhub started in %s", platform::executableFolder().c_str());
    logWarn("no network service is built yet: zelkhub listens on no port");

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    int received = 0;
    sigwait(&stopSignals, &received);
    logInfo("zelkhub stopped by signal %d", received);
    return 0;
}
