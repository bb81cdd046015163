/*
 * Builds and sends one HTTP/1.0 POST per call, shaped by a fixed table of per-action forms that
 * choose which header lines appear and whether the file's bytes follow. request refuses an unknown
 * action or a header value containing a control character. It then checks the file's size against
 * the offset, writes the header, streams exactly the announced body bytes, reads the reply up to
 * its Content-Length or a byte cap, and judges it by status 200. Every failure comes back as a
 * short text instead of an error code, and the uploader matches some of these texts.
 */
#include "archive/WebServiceClient.h"

#include "common/CommandFrameSocket.h"
#include "common/JsonText.h"
#include "common/ServerUtil.h"

#include <json/value.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Which lines and which body each action of the service's protocol carries.
struct ActionForm {
    const char* action;
    // Adds a "liveId:" line.
    bool liveId;
    bool fullPath;   // filename is the whole path, not the name after the last "/"
    bool totalSize;  // totleFileSize
    // Adds a "date:" line.
    bool date;
    bool body;       // the file's bytes, as "multipart"
};

// Example: "qtshift" sends the liveId, the bare file name, totleFileSize and date lines, with no
// body.
constexpr ActionForm kForms[] = {
    {"notification", true, true, true, false, false},
    {"query", false, false, true, false, false},
    {"nttshift", true, true, false, false, false},
    {"qtshift", true, false, true, true, false},
    {"media", false, false, false, false, true},
    {"upload", true, false, true, false, true},
    {"uptshift", true, false, true, false, true},
    {"deltshift", true, false, false, true, false},
};

// An action not in the table gives nullptr, which request turns into "header refused".
const ActionForm* formOf(const std::string& action) {
    for (const ActionForm& form : kForms) {
        if (action == form.action) return &form;
    }
    return nullptr;
}

// A value that would end its line early or add one.
bool hasControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

std::string fileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // A path ending in "/" gives an empty file name; a path without "/" is returned whole.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The "para" line's JSON: the record's extra parameters, or the word null when it has none. The JSON
// writer ends the text with the "\n" that ends the line.
std::string parameterJson(const RecordIndexEntry& record) {
    Json::Value parameters;
    // Each parameter becomes a string member. With none, the Value stays null and is written as
    // null.
    for (const auto& [name, value] : record.parameters) parameters[name] = value;
    return toJsonText(parameters);
}

// The number that a "Content-Length:" header of the reply announces, or -1 (the reply's header only).
long long announcedLength(const std::string& reply, size_t headerEnd) {
    // Only the first, case-sensitive occurrence is looked at; one found past the header's end does
    // not count.
    const size_t at = reply.find("Content-Length:");
    if (at == std::string::npos || at > headerEnd) return -1;
    const size_t lineEnd = reply.find("\r\n", at);
    if (lineEnd == std::string::npos) return -1;
    // 15 is the length of "Content-Length:". The leading space that usually follows is accepted by
    // isWholeNumber, so " 42" gives 42.
    const std::string digits = reply.substr(at + 15, lineEnd - at - 15);
    int64_t value = 0;
    return isWholeNumber(digits, &value) && value >= 0 ? value : -1;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

WebServiceAddress splitWebServiceUrl(const std::string& url) {
    WebServiceAddress address;
    const size_t slashes = url.find("//");
    if (slashes == std::string::npos) return address;
    const size_t colon = url.find(':', slashes + 2);
    if (colon == std::string::npos) return address;
    address.host = url.substr(slashes + 2, colon - slashes - 2);
    const size_t slash = url.find('/', colon + 1);
    if (slash == std::string::npos) return address;
    address.port = std::atoi(url.substr(colon + 1, slash - colon - 1).c_str());
    address.path = url.substr(slash);
    return address;
}

bool isWholeNumber(const std::string& text, int64_t* value) {
    // strtoll would stop silently at an embedded NUL, so such text is refused outright.
    if (text.find('\0') != std::string::npos) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    // ERANGE makes any value outside long long fail instead of being clamped.
    if (end == begin || errno == ERANGE) return false;
    // strtoll accepts leading white space and a sign, but also none of the digits it needs: check that
    // a digit was read.
    if (!std::isdigit(static_cast<unsigned char>(end[-1]))) return false;
    // Trailing white space is allowed ("7 \n"), but any other trailing character fails ("7x").
    for (const char* rest = end; *rest != '\0'; ++rest) {
        if (!std::isspace(static_cast<unsigned char>(*rest))) return false;
    }
    if (value != nullptr) *value = parsed;
    return true;
}

int64_t fileSize(const std::string& path) {
    // The file is opened as well as examined, so one that exists but cannot be opened also gives
    // -1.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (file == nullptr) return -1;
    struct stat status {};
    if (::fstat(::fileno(file.get()), &status) != 0) return -1;
    return static_cast<int64_t>(status.st_size);
}

std::string evaluateServiceReply(const std::string& reply, std::string& response) {
    // "HTTP/1.x " and the three digits of the status.
    if (reply.size() < 12) return "parse fail";
    // atoi reads the three status digits; a malformed status like "2x0" gives 2, which becomes
    // "return code 2".
    const int code = std::atoi(reply.substr(9, 3).c_str());
    if (code != 200) {
        char text[32];
        std::snprintf(text, sizeof(text), "return code %d", code);
        return text;
    }
    const size_t headerEnd = reply.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return "parse fail";
    std::string body = reply.substr(headerEnd + 4);
    const long long announced = announcedLength(reply, headerEnd);
    // A body longer than announced is cut to the announced length; a shorter one is kept as it is.
    if (announced >= 0 && static_cast<size_t>(announced) < body.size()) body.resize(static_cast<size_t>(announced));
    response = body;
    return "";
}

WebServiceClient::WebServiceClient(std::string host, int port) : host_(std::move(host)), port_(port) {}

std::string WebServiceClient::request(const RecordIndexEntry& record, const std::string& action,
                                      const std::string& path, const std::string& filePath,
                                      const std::string& liveId, const std::string& date,
                                      std::string& response) const {
    const ActionForm* form = formOf(action);
    if (form == nullptr) return "header refused";
    // Text is UTF-8 on this platform: the file names go out as they stand.
    const std::string fileName = form->fullPath ? filePath : fileNameOf(filePath);
    const std::string parameters = parameterJson(record);
    // The date and liveId are checked even for forms that leave those lines out. The JSON
    // parameter text is not checked here.
    for (const std::string* value : {&path, &host_, &fileName, &date, &liveId}) {
        if (hasControlCharacter(*value)) return "header refused";
    }

    int64_t size = 0;
    if (form->totalSize || form->body) {
        size = fileSize(filePath);
        if (size < 0) return "file not exit";
        // Example: for a 100-byte file with an offset of 100, the result is "file seek end". An
        // empty file passes this check, and a positive offset on it is caught just below as a
        // negative body length.
        const bool fromOffset = form->body || action == "qtshift";
        if (fromOffset && size != 0 && offset_ >= size) return "file seek end";
    }
    // Example: a 1000-byte file sent from offset 400 gives a 600-byte body. Forms without a body
    // always announce 0.
    const int64_t bodyBytes = form->body ? size - offset_ : 0;
    if (bodyBytes < 0) return "file seek end";

    std::string header = "POST " + path + " HTTP/1.0\r\n";
    header += "Host: " + host_ + ":" + std::to_string(port_) + "\r\n";
    header += "Accept: */*\r\n";
    header += "action:" + action + "\r\n";
    header += "filename:" + fileName + "\r\n";
    if (form->date) header += "date:" + date + "\r\n";
    if (form->liveId) header += "liveId:" + liveId + "\r\n";
    // No "\r\n" is added here, because the JSON text already ends with "\n".
    header += "para:" + parameters;
    if (form->totalSize) header += "totleFileSize:" + std::to_string(size) + "\r\n";
    header += form->body ? "Content-Type: multipart/form-data\r\n" : "Content-Type: application/x-www-form-urlencoded\r\n";
    // The blank line ends the header; the body, if any, follows directly.
    header += "Content-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";

    sockaddr_in address{};
    CommandFrameSocket socket;
    if (!makeIpv4SocketAddress(host_, port_, address) || !socket.connectTo(address, timeoutMs_)) return "connect fail";
    std::string failure = sendRequest(socket.fd(), header, filePath, bodyBytes);
    if (!failure.empty()) return failure;
    std::string reply;
    failure = receiveReply(socket.fd(), reply);
    // The socket is closed only after the whole reply has been received; the earlier returns leave
    // it to the socket object.
    socket.close();
    if (!failure.empty()) return failure;
    return evaluateServiceReply(reply, response);
}

std::string WebServiceClient::sendRequest(int fd, const std::string& header, const std::string& filePath,
                                          int64_t bodyBytes) const {
    if (!ServerUtil::sendFully(fd, header.data(), static_cast<int>(header.size()))) return "send fail";
    if (bodyBytes <= 0) return "";
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(filePath.c_str(), "rb"));
    if (file == nullptr) return "file not exit";
    // fseeko with off_t keeps offsets beyond 2 GiB, given a 64-bit off_t.
    if (::fseeko(file.get(), static_cast<off_t>(offset_), SEEK_SET) != 0) return "file read fail";
    // Exactly the announced bytes: a file that shrank or cannot be read ends the request, since the
    // service would otherwise take a short body for the whole recording.
    char piece[1024];
    int64_t left = bodyBytes;
    while (left > 0) {
        // The body is read and sent in pieces of at most 1024 bytes; the last piece is only what
        // is left.
        const size_t wanted = left < static_cast<int64_t>(sizeof(piece)) ? static_cast<size_t>(left) : sizeof(piece);
        const size_t read = std::fread(piece, 1, wanted, file.get());
        // fread returns 0 at end of file or on a read error, and either one ends the request.
        if (read == 0) return "file read fail";
        if (!ServerUtil::sendFully(fd, piece, static_cast<int>(read))) return "send fail";
        left -= static_cast<int64_t>(read);
    }
    return "";
}

std::string WebServiceClient::receiveReply(int fd, std::string& reply) const {
    char piece[1024];
    for (;;) {
        const ssize_t received = ::recv(fd, piece, sizeof(piece), 0);
        // A signal interrupting recv is retried instead of being taken as a failure.
        if (received < 0 && errno == EINTR) continue;
        if (received < 0) return "recv fail";  // a time-out too: the reply did not end
        if (received == 0) break;
        reply.append(piece, static_cast<size_t>(received));
        // A reply that grows past kMaxReplyBytes fails, even if it would have ended later.
        if (reply.size() > kMaxReplyBytes) return "recv fail";
        const size_t headerEnd = reply.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        const long long announced = announcedLength(reply, headerEnd);
        // Stops once the body reaches the announced length; a reply without Content-Length is read
        // until the peer closes.
        if (announced >= 0 && reply.size() - (headerEnd + 4) >= static_cast<size_t>(announced)) break;
    }
    // A peer that closes without sending anything gives "recv fail".
    return reply.empty() ? "recv fail" : "";
}
