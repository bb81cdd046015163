#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace testsupport {

// While it lives, every descriptor the test's process may open is open but `leftFree` (its soft limit
// lowered to a little above what is open, the rest filled with copies of /dev/null): with one left, the
// next socket takes the last.
class DescriptorsUsedUp {
public:
    explicit DescriptorsUsedUp(int leftFree = 1);
    ~DescriptorsUsedUp();
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    // The lowered limit, as the lines that name it give it.
    std::string limitText() const;
    // Frees one descriptor, as a file that another part of the process closes.
    void freeOne();

private:
    rlimit previous_{};
    std::vector<int> fillers_;
};

}  // namespace testsupport
