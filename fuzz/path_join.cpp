// The checked path join with names from outside, against a real folder that holds symbolic links leading
// inside it, out of it, nowhere and to themselves. The first input byte picks the form of the base; the
// rest is the name. Traps when an accepted path leaves the base's real path, when the unresolved join
// accepts a name the checked one refuses for the name alone, or when joinPath misplaces a '/'.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/PathJoin.h"

namespace {

struct Folders {
    std::string base;        // holds the links
    std::string outside;     // where some of them lead
    std::string linkToBase;  // a link that names the base
    std::string missing;     // a base that does not exist
};

std::string makeFolder(const char* pattern) {
    std::string name = pattern;
    if (mkdtemp(name.data()) == nullptr) __builtin_trap();
    return name;
}

std::optional<std::string> realPathOf(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// Laid out once; nothing the target calls writes to it.
const Folders& folders() {
    static const Folders made = [] {
        Folders f;
        f.outside = makeFolder("/tmp/zelk-fuzz-path-outside-XXXXXX");
        const std::string& outside = f.outside;
        f.base = makeFolder("/tmp/zelk-fuzz-path-base-XXXXXX");
        bool ok = ::mkdir((f.base + "/sub").c_str(), 0755) == 0 &&
                  ::mkdir((outside + "/deep").c_str(), 0755) == 0 &&
                  ::symlink(outside.c_str(), (f.base + "/out").c_str()) == 0 &&
                  ::symlink((outside + "/deep").c_str(), (f.base + "/sub/outdeep").c_str()) == 0 &&
                  ::symlink("../..", (f.base + "/sub/up2").c_str()) == 0 &&
                  ::symlink("sub", (f.base + "/in").c_str()) == 0 &&
                  ::symlink("..", (f.base + "/sub/up").c_str()) == 0 &&
                  ::symlink("/nonexistent-zelk-fuzz/x", (f.base + "/dangling").c_str()) == 0 &&
                  ::symlink("loop", (f.base + "/loop").c_str()) == 0;
        f.linkToBase = f.base + "-link";
        f.missing = f.base + "/sub/missing";
        ok = ok && ::symlink(f.base.c_str(), f.linkToBase.c_str()) == 0;
        if (!ok) __builtin_trap();
        return f;
    }();
    static const int removedAtExit = std::atexit([] {
        std::error_code ignored;
        for (const std::string* path : {&made.base, &made.outside, &made.linkToBase}) {
            std::filesystem::remove_all(*path, ignored);
        }
    });
    (void)removedAtExit;
    return made;
}

bool isUnder(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.compare(0, folder.size(), folder) == 0 && path.size() > folder.size() && path[folder.size()] == '/');
}

// The real path of the path, or of its deepest ancestor that resolves (nothing below a missing or
// unresolvable component can lead anywhere).
std::string deepestRealPath(std::string path) {
    for (;;) {
        if (const std::optional<std::string> real = realPathOf(path)) return *real;
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return "/";
        path.resize(slash);
    }
}

// Whether some component of the name, below the base, is a symbolic link.
bool passesALink(const std::string& base, const std::string& name) {
    std::filesystem::path path = base;
    for (const std::filesystem::path& component : std::filesystem::path(name)) {
        if (component.empty()) continue;
        path /= component;
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
        if (error || !std::filesystem::exists(status)) return false;
        if (std::filesystem::is_symlink(status)) return true;
    }
    return false;
}

void checkJoinPath(const std::string& folder, const std::string& name) {
    const std::string joined = joinPath(folder, name);
    size_t nameStart = 0;
    while (nameStart < name.size() && name[nameStart] == '/') ++nameStart;
    const std::string expected = folder + (folder.back() == '/' ? "" : "/") + name.substr(nameStart);
    if (joined != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Folders& f = folders();
    const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string base;
    switch (data[0] % 4) {
        case 0: base = f.base; break;
        case 1: base = f.base + "/"; break;
        case 2: base = f.linkToBase; break;
        default: base = f.base + "/in"; break;  // a base that is itself a link inside the folder
    }
    checkJoinPath(base, name);

    // Refusals for the name alone: against a base that does not exist, no link can be to blame.
    const std::optional<std::string> byName = joinOutsideName(f.missing, name);
    if (byName != joinNameUnresolved(f.missing, name)) __builtin_trap();

    const std::optional<std::string> checked = joinOutsideName(base, name);
    const std::optional<std::string> unresolved = joinNameUnresolved(base, name);
    if (unresolved.has_value() != byName.has_value()) __builtin_trap();
    if (checked) {
        if (!unresolved || *checked != *unresolved) __builtin_trap();
        const std::optional<std::string> realBase = realPathOf(base);
        if (!realBase || !isUnder(deepestRealPath(*checked), *realBase)) __builtin_trap();
    } else if (unresolved && !passesALink(base, name)) {
        // Refused though the name is acceptable and no link lies on its way.
        __builtin_trap();
    }
    return 0;
}
