/*
 * Bind-mounts a source folder on a target with the mount program as root, optionally remounting it
 * read-only, and records in why_ the step that failed. mounted_ is set as soon as the first mount
 * succeeds, so the destructor unmounts even when the read-only remount fails; usable_ is set only
 * after every step asked for.
 */
#include "tests/support/BindMount.h"

#include "tests/support/MediaFixtures.h"

#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

BindMount::BindMount(const std::string& source, const std::string& target, bool readOnly) : target_(target) {
    if (::geteuid() != 0) {
        why_ = "a bind mount needs root";
        return;
    }
    ::mkdir(target_.c_str(), 0755);
    std::string output;
    if (runProgram({"mount", "--bind", source, target_}, output) != 0) {
        why_ = "no bind mount: " + output;
        return;
    }
    mounted_ = true;
    // A bind mount takes its own flags only from a remount of it.
    if (readOnly && runProgram({"mount", "-o", "remount,bind,ro", target_}, output) != 0) {
        why_ = "the bind mount could not be made read-only: " + output;
        return;
    }
    usable_ = true;
}

BindMount::~BindMount() {
    if (!mounted_) return;
    std::string ignored;
    (void)runProgram({"umount", "-l", target_}, ignored);
}

}  // namespace testsupport
