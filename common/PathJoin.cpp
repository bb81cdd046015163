#include "common/PathJoin.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

constexpr size_t kMaxNameLength = 4096;
constexpr size_t kMaxComponentLength = 255;
// The most base folders whose real paths are kept; beyond it the cache starts again.
constexpr size_t kMaxCachedBases = 256;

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

// The real path of a base folder. Bases are the server's roots (the web folder, media folders), which
// stay where they are while it runs, and every request joins a name to one of them: their real paths
// are kept rather than resolved (a readlink per component) again for each request. A base that does
// not exist yet is not kept, nor a relative one, which names another folder once the working folder
// changes.
std::optional<std::string> resolvedBase(const std::string& base) {
    if (base.front() != '/') return resolved(base);
    static std::mutex mutex;
    static std::unordered_map<std::string, std::string> cache;  // mutex
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = cache.find(base);
        if (found != cache.end()) return found->second;
    }
    std::optional<std::string> real = resolved(base);
    if (!real) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex);
    if (cache.size() >= kMaxCachedBases) cache.clear();
    cache.emplace(base, *real);
    return real;
}

// Whether the deepest existing part of the joined path, with every symbolic link resolved, lies inside
// the real base.
bool existingPartIsInside(const std::string& base, const std::string& joined, const std::string& realBase) {
    std::string existingPart = joined;
    while (existingPart.size() > base.size() && !exists(existingPart)) {
        size_t slash = existingPart.find_last_of('/', existingPart.size() - 2);
        if (slash == std::string::npos) break;
        existingPart.resize(slash + 1);
    }
    std::optional<std::string> realPart = resolved(existingPart);
    return realPart && isInside(*realPart, realBase);
}

// Whether the name, which has no ".." and is not absolute, stays inside the real base: it can leave
// only through a symbolic link, so its components are looked at one by one (one lstat each) and the
// path is resolved whole only when one of them is a link. A missing component ends the walk: nothing
// beneath it exists to lead anywhere.
bool nameStaysInside(const std::string& base, const std::string& name, const std::string& joined,
                     const std::string& realBase) {
    std::string path = realBase == "/" ? std::string() : realBase;
    size_t start = 0;
    while (start < name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (end > start) {
            path += '/';
            path.append(name, start, end - start);
            struct stat info {};
            if (lstat(path.c_str(), &info) != 0) return true;
            if (S_ISLNK(info.st_mode)) return existingPartIsInside(base, joined, realBase);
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
    std::string joined = folder;
    if (joined.back() != '/') joined += '/';
    joined.append(name, nameStart, std::string::npos);
    return joined;
}

std::optional<std::string> joinOutsideName(const std::string& base, const std::string& name) {
    if (base.empty() || !isAcceptableName(name)) return std::nullopt;
    std::string joined = joinPath(base, name);

    // When the base does not exist yet nothing under it does either, and the name alone cannot leave
    // it (no "..", not absolute). Otherwise a symbolic link on the way must not lead out of the base.
    std::optional<std::string> realBase = resolvedBase(base);
    if (!realBase) return joined;
    if (!nameStaysInside(base, name, joined, *realBase)) return std::nullopt;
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
