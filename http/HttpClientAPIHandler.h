#pragma once

#include <string>

#include "http/HttpUrlHandler.h"

class HttpParser;

// "/client/": the read-only queries a player page needs without logging in. Six commands go to the
// admin command dispatcher with its client flag set, which gives the client forms of their answers and
// keeps the file commands inside the media folders; "ListVodFiles/<app>[/<folder>...]" lists a folder
// of a VOD application as JSON. No reply sets a cookie.
//
// Threads: handleRequest runs on the request's connection's delivery line, or on its event loop for
// what answersAtOnce admits, several connections at once; the handler has no state.
class HttpClientAPIHandler : public HttpUrlHandler {
public:
    std::string getUrlPrefix() const override { return "/client/"; }
    void handleRequest(HTTPPacket* request, IoSession* session) override;
    // All but the forwarded commands, which may wait for another program.
    bool answersAtOnce(const HTTPPacket& request) const override;

    // The JSON array of a folder listing for "ListVodFiles" (command text, "filter" parameter): entries
    // {"name","type"} with type 1 for a folder, 0 for a file; folders always, files only when their
    // names end with the filter. On failure the reply status instead: "400 Bad Request" for no
    // application or a refused name, "404 Not Found" for an unknown application or a missing or empty
    // folder. Returns the status ("" on success) and the JSON text in `json`.
    static std::string listVodFiles(const std::string& commandText, const std::string& filter, std::string* json);

private:
    // The decoded command text after the prefix, "" when the path does not start with it.
    std::string commandOf(const HttpParser& parser) const;
};
