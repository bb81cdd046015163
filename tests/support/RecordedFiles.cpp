/*
 * Finds recordings' files in the server's log by searching for "recording of <channel> starts: "
 * lines, turns log dates and file-name stamps into epoch seconds with mktime in local time, asks
 * the admin port for its record list, parses the record index's XML into attribute maps, and runs
 * ffprobe for durations. The three log helpers share fileOfStartLine and differ only in which
 * start line they hand it.
 */
#include "tests/support/RecordedFiles.h"

#include "common/JsonText.h"
#include "common/RecordIndexFile.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/MediaFixtures.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace testsupport {

namespace {

// The file of the start line at `at` (npos: none): up to the line's end, or to what the line says after
// the file (" (it waits …)", "; it is written …").
std::string fileOfStartLine(const std::string& log, const std::string& start, size_t at) {
    if (at == std::string::npos) return "";
    const size_t from = at + start.size();
    size_t end = std::min(log.find('\n', from), log.size());  // a line of its own has no line end
    // The earliest of line end, " (" and "; " ends the name; an absent marker gives npos, which
    // min ignores. E.g. "…starts: a.flv (it waits)\n" gives "a.flv".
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

std::vector<std::string> everyRecordingFileInLog(const std::string& log, const std::string& channel) {
    std::vector<std::string> files;
    const std::string start = startLine(channel);
    // The search resumes after the matched text, so each start line is taken once, in log order.
    for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + start.size())) {
        files.push_back(fileOfStartLine(log, start, at));
    }
    return files;
}

long long localDateSeconds(const std::string& date) {
    std::tm time{};
    // Anything short of six parsed fields gives 0; sscanf ignores what follows the seconds.
    if (std::sscanf(date.c_str(), "%d-%d-%d %d:%d:%d", &time.tm_year, &time.tm_mon, &time.tm_mday, &time.tm_hour,
                    &time.tm_min, &time.tm_sec) != 6) {
        return 0;
    }
    // mktime counts years from 1900 and months from 0; tm_isdst -1 lets it decide daylight saving
    // for the date itself.
    time.tm_year -= 1900;
    time.tm_mon -= 1;
    time.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&time));
}

long long recordingNameSeconds(const std::string& file) {
    const size_t stamp = file.rfind("]_");
    // Needs 14 characters after the last "]_": "x]_20261216163114.flv" gives "20261216163114",
    // reshaped below into "2026-12-16 16:31:14".
    if (stamp == std::string::npos || file.size() < stamp + 2 + 14) return 0;
    const std::string digits = file.substr(stamp + 2, 14);
    // As a local date: yyyy-mm-dd hh:mm:ss.
    return localDateSeconds(digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2) + " " +
                            digits.substr(8, 2) + ":" + digits.substr(10, 2) + ":" + digits.substr(12, 2));
}

bool recordListedOnAdminPort(int adminPort, const std::string& file) {
    Json::Value records;
    parseJsonText(adminRequest(adminPort, "ListRecordFileIndexs").value_or(""), records);
    // A record matches only when its fileName equals `file` exactly.
    for (const Json::Value& record : records) {
        if (record["fileName"].asString() == file) return true;
    }
    return false;
}

std::vector<std::map<std::string, std::string>> indexRecords(const std::string& indexFolder) {
    std::vector<std::map<std::string, std::string>> records;
    // Attributes are stored by name, so a name written twice keeps its last value, while "order"
    // lists every name as written, repeats included.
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

std::map<std::string, std::string> indexRecordOf(const std::string& indexFolder, const std::string& file) {
    for (std::map<std::string, std::string>& record : indexRecords(indexFolder)) {
        // at("file") finds its key in every record, since indexRecords sets "file" on each one;
        // the first match in index order wins.
        if (record.at("file") == file) return record;
    }
    return {};
}

double probedSeconds(const std::string& file) {
    std::string out;
    // Asks for the container's duration alone, printed bare; atof gives 0 for empty output or
    // "N/A".
    runProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file}, out);
    return std::atof(out.c_str());
}

}  // namespace testsupport
