#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The web folder (<root>/web) as the HTTP port serves it: which file a request path names, and the
// header of a reply that carries a file as it is.

// The name inside the web folder that a request path gives, before any look at the file system: "/"
// is the index page; a path with a "." or ".." segment or a '\' gives none.
std::optional<std::string> webFolderName(const std::string& path);

// The file of the web folder that a request path names: "/" is the index page; a path with a "." or
// ".." segment or a '\' (which another system would take as a separator) names none, and neither does
// one that leads out of the folder (through a link, say) or to something that is not a regular file.
std::optional<std::string> webFolderFile(const std::string& rootFolder, const std::string& path);

// "HTTP/1.1 200 OK" with the file's length, the Content-Type of its name's ending (contentTypeOfFile;
// none when that has none) and the Connection line (connectionLine), up to and including the blank line.
std::string fileReplyHeader(const std::string& path, int64_t length, bool closesAfterReply);
