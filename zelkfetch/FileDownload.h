#pragma once

#include <string>

// Downloads one URL into a file: the body goes into a temporary file beside the destination, which is
// renamed to the destination only once the whole body has arrived, so the destination is either the
// complete file or left as it was. Every step is bounded by the time-out (name lookup, connecting, each
// send and receive). One call at a time per object; nothing is logged.
class FileDownload {
public:
    static constexpr int kDefaultTimeoutMs = 10000;

    explicit FileDownload(int timeoutMs = kDefaultTimeoutMs) : timeoutMs_(timeoutMs) {}

    // False (with errorText set, and no temporary file left) when the download or the file failed.
    [[nodiscard]] bool run(const std::string& url, const std::string& destination);
    const std::string& errorText() const { return errorText_; }

private:
    std::string errorText_;
    int timeoutMs_;
};
