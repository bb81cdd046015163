#include "http/HttpWebFolder.h"

#include <sys/stat.h>

#include <vector>

#include "common/PathJoin.h"
#include "common/ServerUtil.h"
#include "http/HttpContentTypes.h"

std::optional<std::string> webFolderName(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::string name = path == "/" ? "index.html" : path.substr(path.front() == '/' ? 1 : 0);
    std::vector<std::string> segments;
    ServerUtil::split(name, "/", &segments);
    for (const std::string& segment : segments) {
        if (segment == "." || segment == ".." || segment.find('\\') != std::string::npos) return std::nullopt;
    }
    return name;
}

std::optional<std::string> webFolderFile(const std::string& rootFolder, const std::string& path) {
    const std::optional<std::string> name = webFolderName(path);
    if (!name) return std::nullopt;
    std::optional<std::string> file = joinOutsideName(joinPath(rootFolder, "web"), *name);
    struct stat info {};
    if (!file || ::stat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return file;
}

std::string fileReplyHeader(const std::string& path, int64_t length) {
    std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length);
    const std::string type = contentTypeOfFile(path);
    if (!type.empty()) header += "\r\nContent-Type: " + type;
    return header + "\r\nConnection: Keep-Alive\r\n\r\n";
}
