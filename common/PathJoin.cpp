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
    // it (no "..", not absolute). Otherwise the deepest existing part of the path is resolved, so that
    // a symbolic link cannot lead out of the base.
    std::optional<std::string> realBase = resolved(base);
    if (!realBase) return joined;
    std::string existingPart = joined;
    while (existingPart.size() > base.size() && !exists(existingPart)) {
        size_t slash = existingPart.find_last_of('/', existingPart.size() - 2);
        if (slash == std::string::npos) break;
        existingPart.resize(slash + 1);
    }
    std::optional<std::string> realPart = resolved(existingPart);
    if (!realPart || !isInside(*realPart, *realBase)) return std::nullopt;
    return joined;
}

bool pathExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}
