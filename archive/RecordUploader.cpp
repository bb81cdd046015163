/*
 * Each pass reads the whole record index and looks only at records whose status is one of the
 * three finished kinds or the time-shift-removed kind. For each, it first asks the local admin
 * port for the channel id, then makes web-service requests, and marks the record done through
 * editRecordStatus with the record's id and status. Every request gets a fresh WebServiceClient
 * built from the address split once at construction, so an offset set for one part never carries
 * over to the next. A record that fails any step keeps its status and is seen again at the next
 * pass.
 */
#include "archive/RecordUploader.h"

#include "common/Log.h"
#include "common/SendCommandClient.h"

// address_ and paths_ read settings_, not the moved-from parameter; this relies on settings_ being
// declared before them in the class, since members are initialized in declaration order.
RecordUploader::RecordUploader(Settings settings)
    : settings_(std::move(settings)),
      address_(splitWebServiceUrl(settings_.webServiceUrl)),
      paths_(recordIndexPathsIn(settings_.indexFolder)) {}

// A new client for each request, with the configured time-out and an offset of 0 until setOffset
// is called.
WebServiceClient RecordUploader::client() const {
    WebServiceClient client(address_.host, address_.port);
    client.setTimeoutMs(settings_.timeoutMs);
    return client;
}

void RecordUploader::markDone(const RecordIndexEntry& record) { editRecordStatus(paths_, record.id, record.status); }

void RecordUploader::pass() {
    if (!enabled()) return;
    // The map is keyed by id string, so records are visited in lexicographic id order: "10" comes
    // before "9".
    std::map<std::string, RecordIndexEntry> records = readRecordIndex(paths_);
    using Status = RecordIndexStatus;
    for (auto& [id, record] : records) {
        if (record.hasStatus(Status::kFinished) || record.hasStatus(Status::kFinishedUnmarked) ||
            record.hasStatus(Status::kTimeShiftFinished)) {
            // resolveChannel must fill channelId before any request uses it; when it returns
            // false, nothing is sent this pass.
            if (resolveChannel(record)) reportFinished(record);
        } else if (record.hasStatus(Status::kTimeShiftFileRemoved)) {
            if (resolveChannel(record)) reportRemoved(record);
        }
    }
}

bool RecordUploader::resolveChannel(RecordIndexEntry& record) {
    // The admin command names the channel as "appname/livename", for example "live/cam1".
    const std::string body = record.appname + "/" + record.livename;
    const std::string reply =
        SendCommandClient("127.0.0.1", settings_.adminPort).send("GetLiveChannelInfoByName", body.c_str());
    // An empty reply means the admin command got no answer, so the record waits for the next pass.
    if (reply.empty()) {
        logWarn("send GetLiveChannelInfoByName error");
        return false;
    }
    // "0" means the server has no such channel; the record is marked done so it is not asked about
    // again.
    if (reply == "0") {
        logWarn("%s no exit", body.c_str());
        markDone(record);
        return false;
    }
    record.parseChannelId(reply);
    return true;
}

void RecordUploader::reportFinished(RecordIndexEntry& record) {
    const bool timeShift = record.hasStatus(RecordIndexStatus::kTimeShiftFinished);
    // Four cases: time-shift with shared data gives "nttshift", time-shift without gives
    // "qtshift", a plain recording with shared data gives "notification", and one without gives
    // "query".
    const char* action = timeShift ? (settings_.shareData ? "nttshift" : "qtshift")
                                   : (settings_.shareData ? "notification" : "query");
    std::string response;
    const std::string result =
        client().request(record, action, address_.path, record.filePath, record.channelId, record.createDate, response);
    if (!result.empty()) {
        logDebug("%s fail code:%s response:%s liveId %s", action, result.c_str(), response.c_str(),
                 record.channelId.c_str());
        // "file not exit" comes from the file size check; marking the record done keeps it from
        // being offered again.
        if (result == "file not exit") markDone(record);
        return;
    }
    logDebug("%s success code:%s response:%s liveId %s", action, result.c_str(), response.c_str(),
             record.channelId.c_str());
    int64_t offset = 0;
    // These three replies end the record without any upload. A non-negative whole number such as
    // "1024" is the byte offset from which the recording is sent.
    if (response == "ok" || response == "error" || response == "-1") {
        markDone(record);
    } else if (isWholeNumber(response, &offset) && offset >= 0) {
        upload(record, offset);
    }
    // Any other answer: the record is offered again at the next pass.
}

void RecordUploader::upload(const RecordIndexEntry& record, int64_t offset) {
    const std::string& path = record.filePath;
    const std::string recordingAction = record.hasStatus(RecordIndexStatus::kTimeShiftFinished) ? "uptshift" : "upload";
    struct Part {
        std::string file;
        std::string action;
        int64_t offset;
    };
    // Side files always go from byte 0 as "media". Only the recording itself uses the service's
    // offset. Suffixes are appended as they stand: "/r/a.ts" gives "/r/a.ts.adc" and
    // "/r/a.tsc.meta".
    const Part parts[] = {
        {path + ".adc", "media", 0},
        {path + ".dec", "media", 0},
        {path + "c.meta", "media", 0},
        {path, recordingAction, offset},
    };
    for (const Part& part : parts) {
        WebServiceClient sender = client();
        sender.setOffset(part.offset);
        std::string response;
        const std::string result = sender.request(record, part.action, address_.path, part.file, record.channelId,
                                                  record.createDate, response);
        if (result.empty()) {
            logDebug("%s %s success code:%s response:%s liveId %s", part.action.c_str(), part.file.c_str(),
                     result.c_str(), response.c_str(), record.channelId.c_str());
            // Only the recording's own success marks the record done; side files never equal
            // `path` because each has a suffix.
            if (part.file == path) markDone(record);
        } else {
            // A side file that fails does not stop the others.
            logDebug("%s %s fail code:%s response:%s liveId %s", part.action.c_str(), part.file.c_str(),
                     result.c_str(), response.c_str(), record.channelId.c_str());
        }
    }
}

void RecordUploader::reportRemoved(RecordIndexEntry& record) {
    std::string response;
    const std::string result = client().request(record, "deltshift", address_.path, record.filePath,
                                                record.channelId, record.createDate, response);
    // Either an empty result or "file not exit" marks the record done; any other failure leaves it
    // for the next pass.
    if (result.empty() || result == "file not exit") {
        logDebug("%s %s success code:%s response:%s liveId %s", "deltshift", record.filePath.c_str(), result.c_str(),
                 response.c_str(), record.channelId.c_str());
        markDone(record);
        return;
    }
    logDebug("%s %s fail code:%s response:%s liveId %s", "deltshift", record.filePath.c_str(), result.c_str(),
             response.c_str(), record.channelId.c_str());
}
