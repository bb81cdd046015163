#pragma once

#include "archive/RecordIndexAccess.h"
#include "archive/WebServiceClient.h"

#include <string>

// Reports the server's finished recordings to the web service and, unless the service shares the
// server's data folder, uploads each recording with its side files; each record is then marked done in
// the record index. A record that fails stays as it is and is offered again at the next pass. It only
// reads recordings and side files, never writes, moves or deletes them.
//
// One thread calls pass().
class RecordUploader {
public:
    static constexpr int kPeriodMs = 3000;

    struct Settings {
        std::string indexFolder;  // the server's recordIndex folder
        int adminPort = 0;
        bool shareData = false;
        std::string webServiceUrl;
        int timeoutMs = WebServiceClient::kTimeoutMs;
    };

    explicit RecordUploader(Settings settings);

    // Whether there is a web service to talk to (the uploader thread ends at once otherwise).
    bool enabled() const { return !settings_.webServiceUrl.empty(); }
    // Offers every record that is still to be reported, in ascending id order.
    void pass();

private:
    // The record's channel id from the server; false when the record is to wait or was marked done.
    bool resolveChannel(RecordIndexEntry& record);
    void reportFinished(RecordIndexEntry& record);
    void reportRemoved(RecordIndexEntry& record);
    // Sends the side files and then the recording from `offset`; the record is done when the
    // recording's upload succeeds.
    void upload(const RecordIndexEntry& record, int64_t offset);
    WebServiceClient client() const;
    void markDone(const RecordIndexEntry& record);

    const Settings settings_;
    const WebServiceAddress address_;
    const RecordIndexPaths paths_;
};
