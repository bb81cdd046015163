/*
 * Points the log4cpp properties file's file appender at root + "logs/rtmpServer.log", then
 * configures log4cpp from that file.
 */
#include "zelkhub/LogConfig.h"

#include "common/LogConfig.h"

#include <iostream>
#include <sys/stat.h>

void rewriteServerLogConfig(const std::string& path, const std::string& root) {
    // Only the two failures print a console line. An appender that already names the log file
    // needs nothing written.
    switch (rewriteLogConfig(path, root + "logs/rtmpServer.log", BlankLines::Keep)) {
        case LogConfigRewrite::CannotRead:
            std::cout << "open log4cpp file error" << std::endl;
            break;
        case LogConfigRewrite::CannotWrite:
            std::cout << "open log4cpp file for writing error" << std::endl;
            break;
        case LogConfigRewrite::Rewritten:
        case LogConfigRewrite::AlreadyThere:
            break;
    }
}

void configureServerLog(const std::string& root) {
    ::mkdir((root + "logs").c_str(), 0755);
    const std::string path = root + "conf/log4j.properties";
    rewriteServerLogConfig(path, root);
    configureLogFromFile(path);
}
