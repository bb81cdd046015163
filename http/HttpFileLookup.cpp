#include "http/HttpFileLookup.h"

#include "common/PathJoin.h"
#include "common/ServerUtil.h"
#include "http/HttpWebFolder.h"

namespace {

OpenFileCache::Found find(OpenFileCache* cache, const std::string& base, const std::string& path,
                          const std::function<std::string()>& resolve, OpenFileCache::Absence absence) {
    return cache != nullptr ? cache->open(base, path, resolve, absence) : OpenFileCache::openUncached(resolve);
}

std::string webFolderOf(const std::string& rootFolder) { return joinPath(rootFolder, "web"); }

}  // namespace

std::optional<std::string> webFolderFilePath(const std::string& rootFolder, const std::string& path) {
    const std::optional<std::string> name = webFolderName(path);
    return name ? joinNameUnresolved(webFolderOf(rootFolder), *name) : std::nullopt;
}

std::optional<std::string> vodFilePath(const std::string& app, const std::string& file) {
    std::string base, path;
    if (!ServerUtil::firstVodFileCandidate(app, file, &base, &path)) return std::nullopt;
    return path;
}

OpenFileCache::Found findWebFolderFile(OpenFileCache* cache, const std::string& rootFolder, const std::string& path) {
    const std::optional<std::string> key = webFolderFilePath(rootFolder, path);
    // A name the checks refuse names no file, whatever the file system holds.
    if (!key) return {};
    // The web folder is the one place its names are looked for: a missing page is remembered.
    return find(cache, webFolderOf(rootFolder), *key, [&] { return webFolderFile(rootFolder, path).value_or(""); },
                OpenFileCache::Absence::kRemembered);
}

OpenFileCache::Found findVodFile(OpenFileCache* cache, const std::string& app, const std::string& file) {
    std::string base, path;
    // No such application, or a refused name: getVodFilePath finds nothing either.
    if (!ServerUtil::firstVodFileCandidate(app, file, &base, &path)) return {};
    // Not remembered when missing: another application of the same name may hold the file, in a folder
    // the cache does not watch.
    return find(cache, base, path, [&] { return ServerUtil::getVodFilePath(app, file, true); },
                OpenFileCache::Absence::kLookedUpEachTime);
}

std::optional<OpenFileCache::Found> findKeptFile(OpenFileCache* cache, const std::string& path) {
    if (cache == nullptr) return std::nullopt;
    return cache->find(path);
}
