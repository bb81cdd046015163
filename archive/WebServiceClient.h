#pragma once

#include "archive/RecordIndexAccess.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The outside web service that finished recordings are reported and uploaded to, as its URL
// "scheme://host:port/path" splits: no "//", or no ":" after it, leaves all three empty; no "/" after
// the port leaves port and path empty. The host is a dotted IPv4 address (no name is resolved).
struct WebServiceAddress {
    std::string host;
    int port = 0;
    std::string path;
};
WebServiceAddress splitWebServiceUrl(const std::string& url);

// Whether the text is a decimal integer (optional leading white space and sign) followed by nothing but
// white space; its value goes to `value` when it fits in 64 bits.
bool isWholeNumber(const std::string& text, int64_t* value = nullptr);

// A minimal HTTP/1.0 client for one request to the web service. The requests are the service's
// protocol and are sent byte for byte as it expects them (its header names, "totleFileSize" included,
// the "para" line ending in "\n" alone, and a "multipart" body that is the file's raw bytes). Sizes and
// offsets are 64-bit. Connecting, each send and each receive wait at most the time-out, and the reply
// is capped.
//
// One thread uses an object, for one request.
class WebServiceClient {
public:
    static constexpr int kTimeoutMs = 10000;
    static constexpr size_t kMaxReplyBytes = 1024 * 1024;

    WebServiceClient(std::string host, int port);

    // Where in the file the sent bytes begin (0 unless set).
    void setOffset(int64_t offset) { offset_ = offset; }
    void setTimeoutMs(int timeoutMs) { timeoutMs_ = timeoutMs; }

    // Sends one POST of `action` about the record's file `filePath` and evaluates the reply: "" with the
    // reply body in `response` on success, otherwise the failure ("file not exit", "file seek end",
    // "header refused", "connect fail", "send fail", "file read fail", "recv fail", "return code %d",
    // "parse fail"). Never changes the file.
    std::string request(const RecordIndexEntry& record, const std::string& action, const std::string& path,
                        const std::string& filePath, const std::string& liveId, const std::string& date,
                        std::string& response) const;

private:
    // Sends `header` and then the file's bytes from the offset; "" or the failure.
    std::string sendRequest(int fd, const std::string& header, const std::string& filePath, int64_t bodyBytes) const;
    // Receives the reply until the peer closes or its Content-Length has arrived; "" or the failure.
    std::string receiveReply(int fd, std::string& reply) const;

    const std::string host_;
    const int port_;
    int64_t offset_ = 0;
    int timeoutMs_ = kTimeoutMs;
};

// Evaluates a whole reply of the service: "" with the body (cut to its Content-Length) in `response`
// for status 200, otherwise "return code %d" or "parse fail" (shorter than a status line, no header end).
std::string evaluateServiceReply(const std::string& reply, std::string& response);

// The size of a file, or -1 when it cannot be opened.
int64_t fileSize(const std::string& path);
