#pragma once

#include <istream>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// One place where a serving thread touched the disk, and how often it did.
struct DiskCallSite {
    std::string threadKind;  // "event-loop", "stream-tasks" or "paced-tasks"
    std::string syscall;
    // The file or folder as a pattern: the program's folder shown as "<folder>", numbers (that follow no
    // letter) as "N" and a temporary file's random ending as "XXXXXX", so that the segments, recordings,
    // hours and temporary files of one place fall together.
    std::string path;
    // The innermost functions of the program's own on the stack, innermost first (empty without stacks).
    std::vector<std::string> frames;
    int count = 0;
};

// The kind of a serving thread from its name: "event-loop" for event-loop-N, "stream-tasks",
// "paced-tasks"; "" for every other thread, which may touch the disk.
std::string servingThreadKind(const std::string& threadName);

// Reads what strace writes of one thread (`strace -ff -y`, and -k for a stack per call) and keeps the
// calls that touch the disk, grouped by call site. Touching the disk: a call that takes a path, a lock or
// sync or truncation of a file, a read or write of a regular file (not of a socket, pipe, eventfd, memfd,
// nor of /proc, /dev or /sys). An event loop may still read a file that is already open for the bytes the
// page cache holds (preadv2 with RWF_NOWAIT), to send them.
class StraceDiskCalls {
public:
    // `executable`: the traced program's file, whose frames are the program's own; `workingFolder`: the
    // folder its relative paths start from; `programFolder`: shown as "<folder>" in paths.
    StraceDiskCalls(std::string executable, std::string workingFolder, std::string programFolder);

    // Adds the calls that touch the disk in `straceOutput`, the lines of one thread of that kind.
    void addThread(const std::string& threadKind, std::istream& straceOutput);
    // The call sites found, the most frequent first.
    std::vector<DiskCallSite> sites() const;
    // The event loops' reads of the page cache from a file they hold open, which are let through: where
    // a scenario sends files, none at all means the trace did not see what the loops' descriptors refer to.
    int loopCachedReads() const { return loopCachedReads_; }

private:
    void add(const DiskCallSite& call);
    std::string shownPath(const std::string& path) const;
    std::string ownFunction(const std::string& frameLine) const;

    const std::string executable_;
    const std::string workingFolder_;
    const std::string programFolder_;
    std::map<std::string, DiskCallSite> sites_;  // by thread kind, call, path and frames
    int loopCachedReads_ = 0;
};

// The call sites as a person reads them: a heading per thread kind, call and path with its count, and
// below it each stack it was called from with its count; "" when there are none.
std::string describe(const std::vector<DiskCallSite>& sites);

}  // namespace testsupport
