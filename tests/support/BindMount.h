#pragma once

#include <string>

namespace testsupport {

// A folder bind-mounted on another, read-only when asked: a share remounted read-only refuses every
// write (EROFS) to root too, where a folder's mode bits do not stop root. It needs root and mount; where
// either is missing, usable() is false and why() says what. Unmounted when the object dies, lazily: a
// program still holding a file there, or a frozen disk below, keeps neither the mount nor the test.
class BindMount {
public:
    // `source` is mounted on `target` (made when missing).
    BindMount(const std::string& source, const std::string& target, bool readOnly);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    bool usable() const { return usable_; }
    const std::string& why() const { return why_; }

private:
    const std::string target_;
    std::string why_;
    bool mounted_ = false;  // to be unmounted
    bool usable_ = false;   // and as asked
};

}  // namespace testsupport
