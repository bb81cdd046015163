#pragma once

#include "server/config/OutputStreamEntry.h"
#include "server/remote/RegisterManager.h"

#include <string>

// Jobs sent to the transfer program (`zelkrelay`) over the command channel: a media file's duration
// and the cut of a piece out of a file. The program asked is whichever transfer engine registered last
// (protocol "TransferEngine"); the registry's lock is released before the request goes out, and each
// request uses its own connection, so any thread may call these.
class TransferEngineRequests {
public:
    static constexpr const char* kProtocol = "TransferEngine";
    // The engine answers only when the job has ended: probing a source may take a while.
    static constexpr int kStreamInfoTimeoutMs = 60000;
    // A synchronous split answers when the piece is cut (and transcoded); an asynchronous one at once.
    static constexpr int kSplitTimeoutMs = 300000;
    static constexpr int kAsyncSplitTimeoutMs = 30000;

    // The duration in milliseconds that the engine reports for the URL, or -1 (no engine, no answer,
    // a reply that is not JSON, or a state other than "ok" or "finish").
    static int GetFileDuration(const std::string& url, RegisterManager& registry = RegisterManager::getInstance());

    // Asks the engine to cut the piece `index` from startTime to endTime out of the file at `url`,
    // transcoded after `profile` when there is one (may be null); true when the engine reports success.
    static bool SplitFile(const std::string& url, int index, int startTime, int endTime,
                          const OutputStreamEntry* profile, bool async,
                          RegisterManager& registry = RegisterManager::getInstance());

    // The request bodies, with the spacing the transfer program has always been sent; every text in
    // them is escaped as a JSON string.
    static std::string splitBody(const std::string& url, int index, int startTime, int endTime,
                                 const OutputStreamEntry* profile, bool async);
    // The "GetStreamInfo" body for a URL (the URL escaped as a JSON text).
    static std::string streamInfoBody(const std::string& url);
};
