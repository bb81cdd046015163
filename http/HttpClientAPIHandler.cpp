#include "http/HttpClientAPIHandler.h"

#include <json/value.h>

#include <memory>
#include <vector>

#include "admin/AdminHandler.h"
#include "common/JsonText.h"
#include "common/ServerUtil.h"
#include "http/HTTPPacket.h"
#include "http/HttpConnection.h"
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

bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

}  // namespace

bool HttpClientAPIHandler::answersAtOnce(const HTTPPacket& request) const {
    const HttpParser& parser = *request.parsed();
    return !isForwarded(commandOf(parser));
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
    if (command.compare(0, 12, "ListVodFiles") == 0) {
        std::string json;
        const std::string status = listVodFiles(command, parser.getParameter("filter"), &json);
        if (status.empty()) {
            sendTyped(session, kApiTextType, json);
        } else {
            sendStatus(session, status);
        }
        return;
    }
    sendStatus(session, "500 ERROR");
}

std::string HttpClientAPIHandler::listVodFiles(const std::string& commandText, const std::string& filter,
                                               std::string* json) {
    std::vector<std::string> pieces;
    ServerUtil::split(commandText, "/", &pieces);
    if (pieces.size() < 2) return "400 Bad Request";
    // The names end up in a listing pattern, where these would be wildcards.
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].find_first_of("*?") != std::string::npos) return "400 Bad Request";
    }
    VodInfo application;
    if (!VodInfo::findByName(pieces[1], application)) return "404 Not Found";
    const std::string folderName = joinSegments(pieces, 2);
    // "." names the application's folder itself (its data path, or the root folder's "data/<app>").
    const std::string folder = ServerUtil::getVodFilePath(pieces[1], folderName.empty() ? "." : folderName, false);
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
