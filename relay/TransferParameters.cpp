/*
 * Turns a job's JSON text into TransferParameters and then checks them against the task type.
 * readTransferParameters parses the text and reads the profile and the top-level keys through one
 * MemberReader. That reader's ok flag latches on the first mistyped value, so reading goes on and
 * is judged once at the end; readItems uses a separate reader for each item. URLs get forward
 * slashes and are classified, which may rewrite their scheme. checkByType then runs the checks the
 * type needs, on the input and output or on the items.
 */
#include "relay/TransferParameters.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/TranscodeSettingsReading.h"
#include "common/UrlForLog.h"
#include "relay/UrlKind.h"
#include "relay/VideoFilterGraph.h"

#include <json/value.h>

#include <algorithm>
#include <sys/stat.h>

namespace {

// Reads the members of one JSON object; the first value of a wrong type makes the reading fail.
class MemberReader {
public:
    // Keeps a reference, so the JSON object must outlive the reader.
    explicit MemberReader(const Json::Value& object) : object_(object) {}

    int integer(const char* key) {
        const Json::Value& value = object_[key];
        // A missing key is null, which the JSON library counts as convertible, so it reads 0. A
        // mistyped value also returns 0, but it latches the failure.
        if (!accept(value, Json::intValue, key)) return 0;
        return value.asInt();
    }
    bool flag(const char* key) {
        const Json::Value& value = object_[key];
        if (!accept(value, Json::booleanValue, key)) return false;
        return value.asBool();
    }
    std::string text(const char* key) {
        const Json::Value& value = object_[key];
        // Strictly text: the JSON library would turn numbers and flags into text as well.
        if (!value.isString() && !value.isNull()) {
            refuse(key);
            return "";
        }
        return value.asString();
    }
    const Json::Value& array(const char* key) {
        const Json::Value& value = object_[key];
        // A missing key is returned as null, which iterates as empty. A wrong type gives the
        // shared null, so the caller's loop runs zero times.
        if (!value.isNull() && !value.isArray()) {
            refuse(key);
            return Json::Value::nullSingleton();
        }
        return value;
    }
    bool ok() const { return ok_; }

private:
    bool accept(const Json::Value& value, Json::ValueType type, const char* key) {
        if (value.isConvertibleTo(type)) return true;
        refuse(key);
        return false;
    }
    void refuse(const char* key) {
        // Only the first mistyped key is logged; later ones just keep ok_ false.
        if (ok_) logWarn("wrong type of %s", key);
        ok_ = false;
    }

    const Json::Value& object_;
    bool ok_ = true;
};

std::string withForwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool isExistingFile(const std::string& path) {
    // stat follows links. A directory, or a path that stat cannot reach, does not count as a file.
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

void readProfile(MemberReader& reader, TranscodingProfile& profile) {
    // Each bool and int field of the profile is handed over with its key and filled from the
    // shared reader, whose latch records any type error.
    visitTranscodeSettings(
        profile, [&](const char* key, bool& field) { field = reader.flag(key); },
        [&](const char* key, int& field) { field = reader.integer(key); });
}

bool readItems(MemberReader& reader, TransferParameters& out) {
    const Json::Value& items = reader.array("items");
    for (const Json::Value& entry : items) {
        // A non-object entry refuses the job at once. Mistyped members are judged only after the
        // whole item is read.
        if (!entry.isObject()) {
            logWarn("wrong type of %s", "items");
            return false;
        }
        MemberReader itemReader(entry);
        TransferItem item;
        item.endTime = itemReader.integer("endTime");
        item.startTime = itemReader.integer("startTime");
        item.url = withForwardSlashes(itemReader.text("url"));
        item.outFile = itemReader.text("outFile");
        item.width = itemReader.integer("width");
        item.height = itemReader.integer("height");
        // The item reader has already logged its own first wrong key.
        if (!itemReader.ok()) return false;
        // Only local files can be cut by time.
        std::string classified = item.url;
        if (classifyUrl(classified) == kUrlFileOrOther) out.items.push_back(item);
    }
    // Reports the outer reader, which a mistyped "items" key would have latched.
    return reader.ok();
}

// Sources may carry credentials; the log never shows them.
std::string shown(const std::string& url) { return textWithUrlsForLog(url); }

// Checks run in order: empty, identical, then existing. Both paths had backslashes replaced, so
// "C:\a.mp4" and "C:/a.mp4" compare equal and are refused before any file lookup.
bool checkInputAndOutput(const TransferParameters& p) {
    if (p.url.empty() || p.outFile.empty()) {
        logWarn("file is null in:%s out:%s", shown(p.url).c_str(), shown(p.outFile).c_str());
        return false;
    }
    if (p.url == p.outFile) {
        logWarn("input file is same to output file in:%s out:%s", shown(p.url).c_str(), shown(p.outFile).c_str());
        return false;
    }
    if (!isExistingFile(p.url)) {
        logWarn("input file %s is not exist", shown(p.url).c_str());
        return false;
    }
    return true;
}

bool checkItems(const TransferParameters& p, bool oneOutput) {
    for (const TransferItem& item : p.items) {
        // Combine compares every item with the one shared output; ThumbImg compares each item with
        // its own outFile.
        if (item.url == (oneOutput ? p.outFile : item.outFile)) {
            if (oneOutput) {
                logWarn("input file %s is same to output file %s", shown(item.url).c_str(), shown(p.outFile).c_str());
            } else {
                logWarn("input file is same to output file");
            }
            return false;
        }
        if (!isExistingFile(item.url)) {
            logWarn("input file %s is not exist", shown(item.url).c_str());
            return false;
        }
    }
    return true;
}

bool checkByType(TransferTaskType type, const TransferParameters& p) {
    switch (type) {
        case TransferTaskType::Transfer:
        case TransferTaskType::M3U8Split:
            return checkInputAndOutput(p);
        case TransferTaskType::Combine:
            // Combine needs an output but has no single top-level input to check.
            if (p.outFile.empty()) {
                logWarn("filename is null in:%s", shown(p.outFile).c_str());
                return false;
            }
            return checkItems(p, true);
        case TransferTaskType::ThumbImg:
            return checkItems(p, false);
        // Other types, StartSplit among them, pass without checks.
        default:
            return true;
    }
}

}  // namespace

bool readTransferParameters(TransferTaskType type, const std::string& data, TransferParameters& out) {
    Json::Value root;
    if (!parseJsonText(data, root)) return false;
    if (!root.isObject()) {
        logWarn("job data is not a JSON object");
        return false;
    }
    MemberReader reader(root);
    // The profile is read first so that the logo step below can still set forceVideoTranscoding.
    readProfile(reader, out.profile);

    out.url = withForwardSlashes(reader.text("url"));
    out.configuredUrl = out.url;
    out.urlKind = classifyUrl(out.url);
    // Tested on the rewritten URL.
    out.cameraUrl = out.url.find("://HK") != std::string::npos;
    out.startTime = reader.integer("startTime");
    out.endTime = reader.integer("endTime");
    // The times are read before being zeroed, so a mistyped value still refuses the job.
    if (out.urlKind != kUrlFileOrOther) {
        // Network sources have no range.
        out.startTime = 0;
        out.endTime = 0;
    }
    out.outFile = withForwardSlashes(reader.text("outFile"));
    const std::string logo = reader.text("waterMark");
    out.logoX = reader.integer("waterWidth");
    out.logoY = reader.integer("waterHeight");
    if (!logo.empty()) {
        out.logoFilter = logoFilterDescription(logo, out.logoX, out.logoY);
        // With a logo, forceVideoTranscoding is set unless vTransfer is already on.
        if (!out.profile.vTransfer) out.profile.forceVideoTranscoding = true;
    }
    // A refusal here returns with out only partly filled.
    if (!readItems(reader, out)) return false;
    out.format = reader.text("format");
    out.subDir = reader.text("subDir");
    out.index = reader.integer("index");
    out.async = reader.flag("async");
    out.clipLength = reader.integer("cliplength");
    // One check of the latch covers every top-level key read above.
    if (!reader.ok()) return false;

    if (type == TransferTaskType::StartSplit) {
        // Replaces any given outFile: url "/data/rec", subDir "/seg", index 3 and format "ts" give
        // "/data/rec/seg/3.ts".
        out.outFile = out.url + out.subDir + "/" + std::to_string(out.index) + "." + out.format;
    }
    return checkByType(type, out);
}
