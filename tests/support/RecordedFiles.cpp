#include "tests/support/RecordedFiles.h"

#include "common/JsonText.h"
#include "common/RecordIndexFile.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/MediaFixtures.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdlib>

namespace testsupport {

namespace {

// The file of the start line at `at` (npos: none): up to the line's end, or to what the line says after
// the file (" (it waits …)", "; it is written …").
std::string fileOfStartLine(const std::string& log, const std::string& start, size_t at) {
    if (at == std::string::npos) return "";
    const size_t from = at + start.size();
    size_t end = std::min(log.find('\n', from), log.size());  // a line of its own has no line end
    for (const char* after : {" (", "; "}) end = std::min(end, log.find(after, from));
    return log.substr(from, end - from);
}

std::string startLine(const std::string& channel) { return "recording of " + channel + " starts: "; }

}  // namespace

std::string recordingFileInLog(const std::string& log, const std::string& channel) {
    return fileOfStartLine(log, startLine(channel), log.find(startLine(channel)));
}

std::string latestRecordingFileInLog(const std::string& log, const std::string& channel) {
    return fileOfStartLine(log, startLine(channel), log.rfind(startLine(channel)));
}

bool recordListedOnAdminPort(int adminPort, const std::string& file) {
    Json::Value records;
    parseJsonText(adminRequest(adminPort, "ListRecordFileIndexs").value_or(""), records);
    for (const Json::Value& record : records) {
        if (record["fileName"].asString() == file) return true;
    }
    return false;
}

std::vector<std::map<std::string, std::string>> indexRecords(const std::string& indexFolder) {
    std::vector<std::map<std::string, std::string>> records;
    readRecordIndexFile(recordIndexPathsIn(indexFolder), "a test's look at the records", [&](TiXmlElement& root) {
        forEachRecordElement(root, [&](TiXmlElement& element) {
            std::map<std::string, std::string>& record = records.emplace_back();
            std::string order;
            for (const TiXmlAttribute* at = element.FirstAttribute(); at != nullptr; at = at->Next()) {
                record[at->Name()] = at->Value();
                order += (order.empty() ? "" : " ") + std::string(at->Name());
            }
            record["order"] = order;
            record["file"] = element.GetText() != nullptr ? element.GetText() : "";
            return true;
        });
    });
    return records;
}

double probedSeconds(const std::string& file) {
    std::string out;
    runProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file}, out);
    return std::atof(out.c_str());
}

}  // namespace testsupport
