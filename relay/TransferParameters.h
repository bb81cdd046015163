#pragma once

#include "relay/TranscodingProfile.h"
#include "relay/TransferTask.h"

#include <cstdint>
#include <string>
#include <vector>

// One input of a job with several ("items" of Combine, ThumbImg and splitPlayItemLive).
struct TransferItem {
    int endTime = 0;    // seconds
    int startTime = 0;  // seconds
    std::string url;    // "\" replaced by "/"
    std::string outFile;
    int width = 0;
    int height = 0;
};

// What a job's JSON data asks for, read by readTransferParameters.
struct TransferParameters {
    TranscodingProfile profile;
    std::string url;  // "\" replaced by "/", scheme rewritten as its kind says
    // The URL as the job gave it ("\" replaced by "/"), its scheme not rewritten: the log lines that name
    // a pull by it tell apart two channels of one camera pulled in two ways ("rtsp" and "rtspl").
    std::string configuredUrl;
    int urlKind = 0;
    bool cameraUrl = false;  // "://HK" in the URL
    int64_t startTime = 0;   // seconds (0 for network sources)
    int64_t endTime = 0;
    std::string outFile;
    std::string logoFilter;  // the overlay's filter description; empty without a logo
    int logoX = 0;
    int logoY = 0;
    std::vector<TransferItem> items;  // local files only
    std::string format;
    std::string subDir;
    int index = 0;
    bool async = false;
    int clipLength = 0;  // seconds
};

// Reads a job's JSON data in the order of its keys and checks what the task type needs. A missing key
// reads as 0, false or ""; a value the key's type cannot take (text for a number, a number out of range,
// an object for a text), data that is not a JSON object, and a failed check of the type (missing or
// identical input and output, an input file that does not exist) refuse the job: false, the reason
// logged with logWarn (except for data that does not parse).
[[nodiscard]] bool readTransferParameters(TransferTaskType type, const std::string& data, TransferParameters& out);
