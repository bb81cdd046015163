/*
 * Maps a request path to a file under <root>/web: webFolderName checks only the text, and
 * webFolderFile then requires a regular file on disk. fileReplyHeader builds the 200 header that
 * goes before the file's bytes.
 */
#include "http/HttpWebFolder.h"

#include <sys/stat.h>

#include <string_view>

#include "common/PathJoin.h"
#include "http/HttpContentTypes.h"
#include "http/HttpReplies.h"

std::optional<std::string> webFolderName(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // "/" gives "index.html", "/a/b.css" gives "a/b.css", and a path without a leading slash is
    // kept whole.
    std::string name = path == "/" ? "index.html" : path.substr(path.front() == '/' ? 1 : 0);
    if (name.find('\\') != std::string::npos) return std::nullopt;
    // Going up to name.size() also visits the empty last segment; "a/../b" is refused at "..",
    // while "a/.b" and "a//b" pass.
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string_view segment = std::string_view(name).substr(start, end - start);
        if (segment == "." || segment == "..") return std::nullopt;
        start = end + 1;
    }
    return name;
}

std::optional<std::string> webFolderFile(const std::string& rootFolder, const std::string& path) {
    const std::optional<std::string> name = webFolderName(path);
    if (!name) return std::nullopt;
    std::optional<std::string> file = joinOutsideName(joinPath(rootFolder, "web"), *name);
    struct stat info {};
    // stat follows symbolic links, so a link whose target is a regular file passes this test.
    if (!file || ::stat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return file;
}

std::string fileReplyHeader(const std::string& path, int64_t length, bool closesAfterReply) {
    const char* type = contentTypeOfFile(path);
    std::string header;
    header.reserve(128);
    header += "HTTP/1.1 200 OK\r\nContent-Length: ";
    header += std::to_string(length);
    if (*type != '\0') {
        header += "\r\nContent-Type: ";
        header += type;
    }
    header += "\r\n";
    header += connectionLine(closesAfterReply);
    header += "\r\n\r\n";
    return header;
}
