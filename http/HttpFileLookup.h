#pragma once

#include <optional>
#include <string>

#include "http/OpenFileCache.h"

// The files a request names, found and opened through the HTTP port's open-file cache: a kept file
// costs no look at the file system, any other is resolved and opened as it always was. Without a cache
// (null), every call resolves and opens anew. `path` of the result is "" when the request names no file;
// `file` is null when that file could not be opened (a writer holds it), which the sender logs.
//
// Threads: findWebFolderFile and findVodFile look at the file system: the disk threads call them. The
// paths and findKeptFile look in memory alone, for the event loops.

// The web folder's file of a request path (webFolderFile).
OpenFileCache::Found findWebFolderFile(OpenFileCache* cache, const std::string& rootFolder, const std::string& path);

// The file of a VOD application (ServerUtil::getVodFilePath, the file existing); kept only when the
// first application of that name holds it, the one whose folders the cache watches.
OpenFileCache::Found findVodFile(OpenFileCache* cache, const std::string& app, const std::string& file);

// The path the cache keeps the web folder's file of a request path under, joined without the file
// system; nothing for a path the checks refuse, which names no file whatever the file system holds.
std::optional<std::string> webFolderFilePath(const std::string& rootFolder, const std::string& path);

// The same for a file of a VOD application, in the first application of that name; nothing for no such
// application or a refused name, for which getVodFilePath finds nothing either.
std::optional<std::string> vodFilePath(const std::string& app, const std::string& file);

// The file kept at such a path, or a Found with no path for a web folder's page remembered missing,
// found in memory alone (OpenFileCache::find); nothing when neither is kept.
std::optional<OpenFileCache::Found> findKeptFile(OpenFileCache* cache, const std::string& path);
