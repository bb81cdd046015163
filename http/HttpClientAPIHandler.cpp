#include "http/HttpClientAPIHandler.h"

#include <json/value.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "admin/AdminHandler.h"
#include "common/JsonText.h"
#include "common/ServerUtil.h"
#include "http/HTTPPacket.h"
#include "http/HttpConnection.h"
#include "http/HttpFileLookup.h"
#include "http/HttpParser.h"
#include "http/HttpRequestFramer.h"
#include "vod/VodInfo.h"

namespace {

bool isForwarded(const std::string& command) {
    static const char* const kForwarded[] = {"ListLiveInfos", "ListRecordFileIndexs", "GetStartupInfo",
                                              "ListVodInfos",  "FileIsExist",          "ListFiles"};
    for (const char* name : kForwarded) {
        if (command == name) return true;
    }
    return false;
}

bool isListing(const std::string& command) { return command.compare(0, 12, "ListVodFiles") == 0; }

bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// The application and the folder in it that a "ListVodFiles" command names ("." for the application's
// own); false when it names no application.
bool listedFolderOf(const std::string& commandText, std::string* app, std::string* folderName) {
    std::vector<std::string> pieces;
    ServerUtil::split(commandText, "/", &pieces);
    if (pieces.size() < 2) return false;
    *app = pieces[1];
    *folderName = HttpUrlHandler::joinSegments(pieces, 2);
    if (folderName->empty()) *folderName = ".";
    return true;
}

}  // namespace

bool HttpClientAPIHandler::answersAtOnce(const HTTPPacket& request) const {
    const HttpParser& parser = *request.parsed();
    const std::string command = commandOf(parser);
    return !isForwarded(command) && !isListing(command);
}

std::string HttpClientAPIHandler::commandOf(const HttpParser& parser) const {
    // The path without its query, then decoded (an encoded "?" belongs to a name), after "/client/".
    const std::string path = HttpRequestFramer::decodeTarget(parser.getUrl());
    const std::string prefix = getUrlPrefix();
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : "";
}

void HttpClientAPIHandler::handleRequest(HTTPPacket* request, IoSession* session) {
    const HttpParser& parser = *request->parsed();
    const std::string command = commandOf(parser);
    if (isForwarded(command)) {
        // A forwarded command may wait for another program: it runs on the blocking pool, the answer
        // goes out on the connection's line.
        auto answer = std::make_shared<std::string>();
        HttpConnection::continueAfterJob(
            session,
            [session, command, body = request->body, answer] {
                AdminHandler dispatcher;
                *answer = dispatcher.dispatch(session, command, body, true);
            },
            [session, answer] { sendCommandAnswer(session, "", *answer); }, AdminHandler::kLongestWaitMs,
            BlockingJobPool::Kind::kCommand);
        return;
    }
    if (isListing(command)) {
        // The listing reads the folder: on the disk threads, as a call on the folder. A command that
        // names no folder there is answered without them.
        std::string app, folderName;
        const std::optional<std::string> folder =
            listedFolderOf(command, &app, &folderName) ? vodFilePath(app, folderName) : std::nullopt;
        auto answer = std::make_shared<std::pair<std::string, std::string>>();
        auto list = [command, filter = parser.getParameter("filter"), answer] {
            answer->first = listVodFiles(command, filter, &answer->second);
        };
        auto reply = [session, answer] {
            if (answer->first.empty()) {
                sendTyped(session, kApiTextType, answer->second);
            } else {
                sendStatus(session, answer->first);
            }
        };
        if (folder) {
            HttpConnection::continueAfterDiskJob(session, *folder, std::move(list), std::move(reply),
                                                 HttpConnection::kDiskLookUpWaitMs);
        } else {
            list();
            reply();
        }
        return;
    }
    sendStatus(session, "500 ERROR");
}

std::string HttpClientAPIHandler::listVodFiles(const std::string& commandText, const std::string& filter,
                                               std::string* json) {
    std::string app, folderName;
    if (!listedFolderOf(commandText, &app, &folderName)) return "400 Bad Request";
    // The names end up in a listing pattern, where these would be wildcards.
    if ((app + "/" + folderName).find_first_of("*?") != std::string::npos) return "400 Bad Request";
    VodInfo application;
    if (!VodInfo::findByName(app, application)) return "404 Not Found";
    // "." names the application's folder itself (its data path, or the root folder's "data/<app>").
    const std::string folder = ServerUtil::getVodFilePath(app, folderName, false);
    if (folder.empty()) return "400 Bad Request";

    std::vector<FileEntry> entries;
    ServerUtil::listFiles(&entries, folder + "/*", false);
    if (entries.empty()) return "404 Not Found";
    Json::Value list;  // stays null, written "null", when the filter leaves nothing
    for (const FileEntry& entry : entries) {
        const bool isFolder = entry.type == 2;
        if (!isFolder && !filter.empty() && !endsWith(entry.name, filter)) continue;
        Json::Value item;
        item["name"] = entry.name;
        item["type"] = isFolder ? 1 : 0;
        list.append(item);
    }
    *json = toJsonText(list);
    return "";
}
