#include "common/PathJoin.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace {

constexpr size_t kMaxNameLength = 4096;
constexpr size_t kMaxComponentLength = 255;

bool isAcceptableName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '/') return false;
    size_t componentStart = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            size_t length = i - componentStart;
            if (length > kMaxComponentLength) return false;
            if (length == 2 && name[componentStart] == '.' && name[componentStart + 1] == '.') return false;
            componentStart = i + 1;
            continue;
        }
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '\\') return false;
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

std::optional<std::string> resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

bool isInside(const std::string& resolvedPath, const std::string& resolvedBase) {
    if (resolvedBase == "/") return true;
    return resolvedPath == resolvedBase ||
           (resolvedPath.compare(0, resolvedBase.size(), resolvedBase) == 0 &&
            resolvedPath.size() > resolvedBase.size() && resolvedPath[resolvedBase.size()] == '/');
}

// Whether the deepest existing part of the joined path, with every symbolic link resolved, lies inside
// the base's real folder as it is now.
bool existingPartIsInside(const std::string& base, const std::string& joined) {
    std::string existingPart = joined;
    while (existingPart.size() > base.size() && !exists(existingPart)) {
        size_t slash = existingPart.find_last_of('/', existingPart.size() - 2);
        if (slash == std::string::npos) break;
        existingPart.resize(slash + 1);
    }
    const std::optional<std::string> realBase = resolved(base);
    const std::optional<std::string> realPart = resolved(existingPart);
    return realBase && realPart && isInside(*realPart, *realBase);
}

// Whether the name, which has no ".." and is not absolute, stays inside the base: it can leave only
// through a symbolic link, so its components are looked at one by one (one lstat each) and the path is
// resolved whole only when one of them is a link. The walk goes through the base as it is named, the
// way the file will be opened, so that a base whose link was swapped is looked at in its new tree. A
// missing component ends the walk: nothing beneath it exists to lead anywhere (nor beneath a base that
// does not exist yet).
bool nameStaysInside(const std::string& base, const std::string& name, const std::string& joined) {
    std::string path = joinPath(base, "");
    size_t start = 0;
    while (start < name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (end > start) {
            if (path.back() != '/') path += '/';
            path.append(name, start, end - start);
            struct stat info {};
            if (lstat(path.c_str(), &info) != 0) return true;
            if (S_ISLNK(info.st_mode)) return existingPartIsInside(base, joined);
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    size_t nameStart = 0;
    while (nameStart < name.size() && name[nameStart] == '/') ++nameStart;
    // Sized once: a request's VOD path is joined on its event loop, where each growth is an allocation.
    std::string joined;
    joined.reserve(folder.size() + 1 + name.size() - nameStart);
    joined = folder;
    if (joined.back() != '/') joined += '/';
    joined.append(name, nameStart, std::string::npos);
    return joined;
}

std::optional<std::string> joinOutsideName(const std::string& base, const std::string& name) {
    if (base.empty() || !isAcceptableName(name)) return std::nullopt;
    std::string joined = joinPath(base, name);

    // The name alone cannot leave the base (no "..", not absolute): only a symbolic link on the way can.
    if (!nameStaysInside(base, name, joined)) return std::nullopt;
    return joined;
}

std::optional<std::string> joinNameUnresolved(const std::string& base, const std::string& name) {
    if (base.empty() || !isAcceptableName(name)) return std::nullopt;
    return joinPath(base, name);
}

bool pathExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
