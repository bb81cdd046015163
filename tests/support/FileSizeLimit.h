#pragma once

#include <sys/resource.h>

#include <csignal>

namespace testsupport {

// While it lives, no regular file of the process grows past `bytes`: a write beyond fails with EFBIG
// (SIGXFSZ is ignored meanwhile). Saves then fail even for root, whom file modes do not stop. Pipes and
// terminals are not limited, so the test's output goes on.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = previous_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit previous_ {};
    void (*previousHandler_)(int) = nullptr;
};

}  // namespace testsupport
