// MP4 files over HTTP: for Flash players the file from a start time (boxes rewritten in memory, the
// media data straight from the file), for every other player byte serving with ranges and validators.
#include "http/FileMediaSenders.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "common/Log.h"
#include "common/ReadRefusal.h"
#include "files/DataOutputStream.h"
#include "files/MP4OutputStream.h"
#include "files/MP4Reader.h"
#include "http/HttpByteServing.h"
#include "http/HttpConnection.h"
#include "http/HttpParser.h"
#include "http/HttpReplies.h"
#include "netlib/IoBuffer.h"
#include "netlib/OpenedFile.h"

namespace {

// Collects the rewritten boxes, so that the reply can announce their exact length before they go out.
class BoxBytes : public DataOutputStream {
public:
    int write(const void* bytes, int length) override {
        bytes_.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
        return length;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// The request's file for reading (with its size and modification time), or null, logged, when it cannot be.
std::shared_ptr<OpenedFile> openFile(HttpConnection& connection, const std::string& path) {
    std::shared_ptr<OpenedFile> file = connection.openFile(path);
    if (!file) logReadRefusal("read file error", path, errno);
    return file;
}

// Room for a range reply's head, so that it is formatted in one allocation, not one per piece joined:
// the validators (the entity tag and the date), and the 206's fixed text with its four numbers.
constexpr size_t kValidatorsBytes = 96;
constexpr size_t kPartialHeadBytes = 192;

std::unique_ptr<IoBuffer> headBuffer(const std::string& text) { return std::unique_ptr<IoBuffer>(newReplyBuffer(text)); }

}  // namespace

int FileMediaSenders::mp4StartMs(const std::string& start) {
    const double ms = std::atof(start.c_str()) * 1000;
    if (std::isnan(ms)) return 0;
    if (ms >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (ms <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(ms);
}

void FileMediaSenders::sendMp4File(HttpConnection& connection, const std::string& start, const std::string& path) {
    logDebug("target is %s", start.c_str());
    const std::shared_ptr<OpenedFile> opened = openFile(connection, path);
    if (!opened) {
        connection.sendStatus("404 Not Found");
        return;
    }
    const auto reply = [closes = connection.closesAfterReply()](int64_t length) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nContent-Type: Video/mp4\r\n" +
               connectionLine(closes) + "\r\n\r\n";
    };
    if (start.empty()) {
        connection.sendFileBody(opened, 0, opened->size(), headBuffer(reply(opened->size())));
        return;
    }
    BoxBytes boxes;
    int64_t mediaOffset = -1;
    uint64_t mediaLength = 0;
    {
        MP4Reader reader(path);
        // A start past the last sample (or tables that cannot be cut) leaves the file as it is.
        if (!reader.trimToTime(mp4StartMs(start))) {
            connection.sendFileBody(opened, 0, opened->size(), headBuffer(reply(opened->size())));
            return;
        }
        MP4OutputStream out(&boxes);
        mediaOffset = reader.writeHeaders(out, &mediaLength);
    }
    // The kept media data goes out unchanged from the file; what follows it there (the old movie box of a
    // file whose media data comes first) is not part of the trimmed file.
    const int64_t size = opened->size();
    const int64_t rest = mediaOffset > 0 && mediaOffset <= size
                             ? static_cast<int64_t>(std::min<uint64_t>(mediaLength, size - mediaOffset))
                             : 0;
    // The rewritten boxes follow the header in its buffer: they go out before the media data, with no
    // wait for room of their own.
    std::unique_ptr<IoBuffer> head = headBuffer(reply(static_cast<int64_t>(boxes.bytes().size()) + rest));
    head->putBytes(boxes.bytes().data(), static_cast<int>(boxes.bytes().size()));
    if (rest > 0) {
        connection.sendFileBody(opened, mediaOffset, rest, std::move(head));
    } else {
        connection.queueBuffer(head.release());
    }
}

void FileMediaSenders::sendMp4Range(HttpConnection& connection, const std::string& path) {
    const HttpParser& parser = connection.request();
    const std::string range = parser.getHeader("Range");
    const std::shared_ptr<OpenedFile> opened = openFile(connection, path);
    if (!opened) {
        connection.sendStatus("404 Not Found");
        return;
    }
    const int64_t size = opened->size();
    const int64_t modifiedMs = opened->modifiedMs();
    const std::string entityTag = weakEntityTag(size, modifiedMs);
    std::string validators;
    validators.reserve(kValidatorsBytes);
    validators.append("\r\nETag: ").append(entityTag).append("\r\nLast-Modified: ").append(httpDate(modifiedMs / 1000));
    if (isNotModified(parser.getHeader("If-None-Match"), parser.getHeader("If-Modified-Since"), entityTag,
                      modifiedMs / 1000)) {
        connection.queueBuffer(newReplyBuffer("HTTP/1.1 304 Not Modified\r\nETag: " + entityTag + "\r\n\r\n"));
        return;
    }
    if (range.empty()) {
        const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                   "\r\nContent-Type: video/mp4\r\n" + connectionLine(connection.closesAfterReply()) +
                                   "\r\nAccept-Ranges: bytes" + validators + "\r\n\r\n";
        connection.sendFileBody(opened, 0, size, headBuffer(header), false);
        return;
    }
    const ByteRange bytes = parseByteRange(range, size);
    if (bytes.kind == ByteRange::Kind::Unreadable) {
        logError("invalid range!!");
        connection.sendStatus("400 Bad Request");
        return;
    }
    if (bytes.kind == ByteRange::Kind::Unsatisfiable) {
        connection.queueBuffer(newReplyBuffer("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                              std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n"));
        return;
    }
    const int64_t length = bytes.last - bytes.first + 1;
    std::string header;
    header.reserve(kPartialHeadBytes + validators.size());
    header.append("HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Length: ")
        .append(std::to_string(length))
        .append(validators)
        .append("\r\nContent-Range: bytes ")
        .append(std::to_string(bytes.first))
        .append("-")
        .append(std::to_string(bytes.last))
        .append("/")
        .append(std::to_string(size))
        .append("\r\n\r\n");
    connection.sendFileBody(opened, bytes.first, length, headBuffer(header), false);
}
