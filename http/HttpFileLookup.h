#pragma once

#include <string>

#include "http/OpenFileCache.h"

// The files a request names, found and opened through the HTTP port's open-file cache: a kept file
// costs no look at the file system, any other is resolved and opened as it always was. Without a cache
// (null), every call resolves and opens anew. `path` of the result is "" when the request names no file;
// `file` is null when that file could not be opened (a writer holds it), which the sender logs.

// The web folder's file of a request path (webFolderFile).
OpenFileCache::Found findWebFolderFile(OpenFileCache* cache, const std::string& rootFolder, const std::string& path);

// The file of a VOD application (ServerUtil::getVodFilePath, the file existing); kept only when the
// first application of that name holds it, the one whose folders the cache watches.
OpenFileCache::Found findVodFile(OpenFileCache* cache, const std::string& app, const std::string& file);
