#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace archivetest {

// A small web service on loopback for the uploader: it serves connections one after another, keeps each
// request's header lines and the body bytes it read, and answers as the handler says.
class RecordingWebService {
public:
    struct Request {
        std::vector<std::string> lines;  // the header lines without their line ends ("para" ends in "\n" alone)
        std::string header;              // the header as received, blank line included
        std::string body;
        std::string line(const std::string& name) const;  // the value after "name:" ("" when absent)
    };
    struct Answer {
        std::string reply;         // sent whole, then the connection is closed
        long long readBody = -1;   // bytes of the body to read before answering; -1: all it announces
        bool closeWithoutReply = false;
    };
    using Handler = std::function<Answer(const Request& headerOnly)>;

    explicit RecordingWebService(Handler handler);
    ~RecordingWebService();
    RecordingWebService(const RecordingWebService&) = delete;
    RecordingWebService& operator=(const RecordingWebService&) = delete;

    std::string url(const std::string& path) const;
    std::vector<Request> requests() const;
    void clear();

    static std::string okReply(const std::string& body);

private:
    void serve(int fd);

    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace archivetest
