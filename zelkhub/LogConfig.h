#pragma once

#include <string>

// Points the file appender of a log4cpp properties file at root + "logs/rtmpServer.log": the line that
// holds "log4j.appender.FILE.fileName" is replaced, every other line, comment and the order stay. A file
// whose line already names that path is left untouched; one without the line is written back unchanged.
// Failures print one console line and leave the file as it was. The file is republished atomically.
void rewriteLogConfig(const std::string& path, const std::string& root);

// Start-up's log set-up: creates root + "logs/", rewrites root + "conf/log4j.properties" and configures
// log4cpp from it. When the properties cannot be used, the log goes to the console with a warning there.
void configureServerLog(const std::string& root);
