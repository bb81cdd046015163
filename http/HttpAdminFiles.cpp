// The admin API's own file commands: sizes and uploads of files of the VOD applications and of the
// upgrade folder. Every name from the request is joined under its folder with the outside-name check.
#include "http/HttpAdminAPIHandler.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "common/File64.h"
#include "common/Log.h"
#include "common/PathJoin.h"
#include "common/ServerUtil.h"
#include "http/HTTPPacket.h"
#include "http/HttpConnection.h"
#include "http/HttpFileLookup.h"
#include "server/core/RootFolder.h"
#include "vod/VodInfo.h"

namespace {

// The start offset of a Range value "bytes=<start>-[<end>]": its leading decimal digits, 0 when it
// does not begin with one, the largest value when they overflow (which no file reaches). Nothing when
// the value is not "bytes=" followed by something not blank.
std::optional<uint64_t> rangeStart(const std::string& range) {
    static const std::string kUnit = "bytes=";
    if (range.compare(0, kUnit.size(), kUnit) != 0) return std::nullopt;
    const size_t first = range.find_first_not_of(" \t", kUnit.size());
    if (first == std::string::npos) return std::nullopt;
    uint64_t start = 0;
    for (size_t i = first; i < range.size() && std::isdigit(static_cast<unsigned char>(range[i])) != 0; ++i) {
        const unsigned digit = static_cast<unsigned>(range[i] - '0');
        if (start > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::numeric_limits<uint64_t>::max();
        start = start * 10 + digit;
    }
    return start;
}

}  // namespace

void HttpAdminAPIHandler::serveUpgradeFile(const std::vector<std::string>& pieces, HTTPPacket* request,
                                           const std::string& range, const std::string& sessionId,
                                           IoSession* session) {
    if (pieces.size() < 4) {
        sendStatus(session, "400 Bad Request");
        return;
    }
    const std::string folder = rootFolder() + "web/temp/";
    serveFileOnDisk(
        folder,
        [folder, name = pieces[3]] {
            ServerUtil::createDirectories(folder);
            return joinOutsideName(folder, name).value_or("");
        },
        pieces[2], request, range, sessionId, session);
}

void HttpAdminAPIHandler::serveVodFile(const std::vector<std::string>& pieces, HTTPPacket* request,
                                       const std::string& range, const std::string& sessionId, IoSession* session) {
    if (pieces.size() < 5) {
        sendStatus(session, "400 Bad Request");
        return;
    }
    const std::string& app = pieces[3];
    VodInfo application;
    if (!VodInfo::findByName(app, application)) {
        logDebug("Vod app doesn't exist, %s", app.c_str());
        sendStatus(session, "404 Not Found");
        return;
    }
    // The application's folder: its data path, or the root folder's "data/<app>". A name the checks
    // refuse is refused without a look at the disk, as getVodFilePath refuses it.
    const std::string file = joinSegments(pieces, 4);
    const std::optional<std::string> name = vodFilePath(app, file);
    if (!name) {
        sendStatus(session, "400 Bad Request");
        return;
    }
    serveFileOnDisk(
        *name, [app, file] { return ServerUtil::getVodFilePath(app, file, false); }, pieces[2], request, range,
        sessionId, session);
}

namespace {

// The answer to a file command: a status, and whether it carries the admin session's cookie; for a
// size, no status and the size's text.
struct FileAnswer {
    std::string status;
    bool withCookie = true;
    std::string text{};
};

// Opens the file (at the Range's start, keeping what is before it) and writes the body: on the disk
// threads, since a body of up to 64 MiB takes the disk a while.
FileAnswer writeUpload(const std::string& path, const std::string& rangeHeader, const std::string& body) {
    File64 file;
    if (rangeHeader.empty()) {
        if (!file.open(path.c_str(), false, false)) {
            logError("Open mp4 file for writing error %s", path.c_str());
            return {"500 ERROR"};
        }
    } else {
        const std::optional<uint64_t> start = rangeStart(rangeHeader);
        if (!start) {
            logDebug("Invalid Range value");
            return {"400 Bad Request", false};
        }
        // A start past the end is refused before the open, which would create a missing file.
        if (*start > 0 && (!pathExists(path) || *start > static_cast<uint64_t>(ServerUtil::getFileSize(path)))) {
            logDebug("Invalid Range value, it is bigger than file size");
            return {"400 Bad Request", false};
        }
        // Append mode keeps what is there; the write then goes from the start on.
        if (!file.open(path.c_str(), false, true)) {
            logError("Open file for writing error %s", path.c_str());
            return {"500 ERROR"};
        }
        const int64_t size = file.getPosition();
        if (size < 0 || *start > static_cast<uint64_t>(size)) {
            (void)file.close();
            logDebug("Invalid Range value, it is bigger than file size");
            return {"400 Bad Request", false};
        }
        if (file.seek(*start) < 0) {
            (void)file.close();
            logError("writing error %s", path.c_str());
            return {"500 ERROR"};
        }
    }
    for (size_t done = 0; done < body.size(); done += HttpAdminAPIHandler::kWritePieceBytes) {
        const size_t piece = std::min(HttpAdminAPIHandler::kWritePieceBytes, body.size() - done);
        if (!file.write(body.data() + done, static_cast<int>(piece))) {
            (void)file.close();
            logError("writing error %s", path.c_str());
            return {"500 ERROR"};
        }
    }
    if (!file.close()) {
        logError("writing error %s", path.c_str());
        return {"500 ERROR"};
    }
    return {"201 Created"};
}

// How long an upload's writing may take while the connection waits for it.
constexpr int64_t kUploadWaitMs = 120000;

}  // namespace

void HttpAdminAPIHandler::serveFileOnDisk(const std::string& name, std::function<std::string()> pathOf,
                                          const std::string& command, HTTPPacket* request, const std::string& range,
                                          const std::string& sessionId, IoSession* session) {
    const bool size = command == "QueryVodFileSize" || command == "QueryUploadUpgradeFileSize";
    auto body = std::make_shared<std::string>(size ? std::string() : std::move(request->body));
    auto answer = std::make_shared<FileAnswer>();
    HttpConnection::continueAfterDiskJob(
        session, name,
        [pathOf = std::move(pathOf), size, range, body, answer] {
            const std::string path = pathOf();
            if (path.empty()) {
                *answer = {"400 Bad Request", false, ""};
            } else if (size) {
                *answer = {"", true, std::to_string(ServerUtil::getFileSize(path))};
            } else {
                *answer = writeUpload(path, range, *body);
            }
        },
        [session, sessionId, answer] {
            if (answer->status.empty()) {
                sendAdminText(session, sessionId, answer->text);
            } else if (answer->withCookie) {
                sendStatusWithCookie(session, sessionId, answer->status);
            } else {
                sendStatus(session, answer->status);
            }
        },
        size ? HttpConnection::kDiskLookUpWaitMs : kUploadWaitMs);
}
