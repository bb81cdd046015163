#pragma once

#include <string>

// Points the file appender of zelkhub's log4cpp properties file at root + "logs/rtmpServer.log"
// (rewriteLogConfig of common/LogConfig.h, blank lines kept). Failures print one console line and leave
// the file as it was.
void rewriteServerLogConfig(const std::string& path, const std::string& root);

// Start-up's log set-up: creates root + "logs/", rewrites root + "conf/log4j.properties" and configures
// log4cpp from it. When the properties cannot be used, the log goes to the console with a warning there.
void configureServerLog(const std::string& root);
