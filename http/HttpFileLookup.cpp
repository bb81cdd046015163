#include "http/HttpFileLookup.h"

#include "common/PathJoin.h"
#include "common/ServerUtil.h"
#include "http/HttpWebFolder.h"

namespace {

OpenFileCache::Found find(OpenFileCache* cache, const std::string& base, const std::string& path,
                          const std::function<std::string()>& resolve) {
    return cache != nullptr ? cache->open(base, path, resolve) : OpenFileCache::openUncached(resolve);
}

}  // namespace

OpenFileCache::Found findWebFolderFile(OpenFileCache* cache, const std::string& rootFolder, const std::string& path) {
    const std::string base = joinPath(rootFolder, "web");
    const std::optional<std::string> name = webFolderName(path);
    const std::optional<std::string> key = name ? joinNameUnresolved(base, *name) : std::nullopt;
    // A name the checks refuse names no file, whatever the file system holds.
    if (!key) return {};
    return find(cache, base, *key, [&] { return webFolderFile(rootFolder, path).value_or(""); });
}

OpenFileCache::Found findVodFile(OpenFileCache* cache, const std::string& app, const std::string& file) {
    std::string base, path;
    // No such application, or a refused name: getVodFilePath finds nothing either.
    if (!ServerUtil::firstVodFileCandidate(app, file, &base, &path)) return {};
    return find(cache, base, path, [&] { return ServerUtil::getVodFilePath(app, file, true); });
}
