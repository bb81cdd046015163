#pragma once

#include <memory>
#include <string>

namespace testsupport {

// Sends log4cpp's root category into memory at DEBUG for as long as the object lives, so that tests can
// check the lines the code writes.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace testsupport
