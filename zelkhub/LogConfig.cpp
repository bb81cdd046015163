#include "zelkhub/LogConfig.h"

#include "common/AtomicFileWrite.h"

#include <log4cpp/BasicLayout.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/Configurator.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>

namespace {

const char kFileNameKey[] = "log4j.appender.FILE.fileName";

}  // namespace

void rewriteLogConfig(const std::string& path, const std::string& root) {
    std::ifstream in(path);
    if (!in) {
        std::cout << "open log4cpp file error" << std::endl;
        return;
    }
    const std::string newLine = std::string(kFileNameKey) + "=" + root + "logs/rtmpServer.log";
    std::string text;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(kFileNameKey) == std::string::npos) {
            text += line + "\n";
            continue;
        }
        if (line.find(newLine) != std::string::npos) {
            return;  // already points at this folder's log
        }
        text += newLine + "\n";
    }
    if (!writeFileAtomically(path, text, 0644)) {
        std::cout << "open log4cpp file for writing error" << std::endl;
    }
}

void configureServerLog(const std::string& root) {
    ::mkdir((root + "logs").c_str(), 0755);
    const std::string path = root + "conf/log4j.properties";
    rewriteLogConfig(path, root);
    try {
        log4cpp::PropertyConfigurator::configure(path);
    } catch (const log4cpp::ConfigureFailure& failure) {
        std::cerr << "cannot configure the log from " << path << ": " << failure.what()
                  << "; logging to the console" << std::endl;
        auto* console = new log4cpp::OstreamAppender("console", &std::cout);
        console->setLayout(new log4cpp::BasicLayout());
        log4cpp::Category& root4 = log4cpp::Category::getRoot();
        root4.removeAllAppenders();
        root4.addAppender(console);
        root4.setPriority(log4cpp::Priority::DEBUG);
    }
}
