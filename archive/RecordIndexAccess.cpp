/*
 * Reads the server's record index into entries by id, and marks one record reported. Both go
 * through the record-index file helpers, with callbacks run by forEachRecordElement for each
 * record element. Reading copies the known attributes and up to kMaxParameters "m_" attributes.
 * Editing rewrites only the status of the first matching record and reports whether anything
 * changed.
 */
#include "archive/RecordIndexAccess.h"

#include "common/JsonText.h"
#include "common/Log.h"

#include <json/value.h>
#include <tinyxml.h>

#include <cstdlib>

void RecordIndexEntry::parseChannelId(const std::string& reply) {
    Json::Value info;
    if (!parseJsonText(reply, info)) return;
    // A reply that is not an object, or whose id is not an integer, gives channelId "0".
    const Json::Value& member = info.isObject() ? info["id"] : Json::Value::nullSingleton();
    channelId = std::to_string(member.isInt() ? member.asInt() : 0);
}

std::map<std::string, RecordIndexEntry> readRecordIndex(const RecordIndexPaths& paths) {
    std::map<std::string, RecordIndexEntry> records;
    readRecordIndexFile(paths, "reading the records", [&](TiXmlElement& root) {
        forEachRecordElement(root, [&](TiXmlElement& element) {
            RecordIndexEntry entry;
            for (const TiXmlAttribute* attribute = element.FirstAttribute(); attribute != nullptr;
                 attribute = attribute->Next()) {
                const std::string name = attribute->Name();
                const char* value = attribute->Value();
                // This check comes first, so a name with "m_" anywhere, such as "m_id", counts as
                // a parameter and not as the id; parameters past the twentieth are dropped.
                if (name.find("m_") != std::string::npos) {
                    if (entry.parameters.size() < RecordIndexEntry::kMaxParameters) {
                        entry.parameters.emplace_back(name, value);
                    }
                } else if (name == "id") {
                    entry.id = value;
                } else if (name == "appname") {
                    entry.appname = value;
                } else if (name == "livename") {
                    entry.livename = value;
                } else if (name == "createDate") {
                    const std::string date = value;
                    // Keeps the text before the first space; with no space, find gives npos and
                    // the whole text is kept.
                    entry.createDate = date.substr(0, date.find(' '));
                } else if (name == "status") {
                    // atoi gives 0 for text that is not a number.
                    entry.status = std::atoi(value);
                }
            }
            const char* text = element.GetText();
            entry.filePath = text == nullptr ? "" : text;
            const std::string id = entry.id;
            // emplace keeps the first of two records with the same id; returning true goes on to
            // the next element.
            records.emplace(id, std::move(entry));
            return true;
        });
    });
    return records;
}

void editRecordStatus(const RecordIndexPaths& paths, const std::string& id, int status) {
    logDebug("open recordIndex_lock");
    // A time-shift finished record becomes time-shift reported; any other status becomes reported.
    const RecordIndexStatus done = status == static_cast<int>(RecordIndexStatus::kTimeShiftFinished)
                                       ? RecordIndexStatus::kTimeShiftReported
                                       : RecordIndexStatus::kReported;
    (void)editRecordIndexFile(paths, "marking the record " + id + " reported", DamagedRecordIndex::LeaveAlone, [&](TiXmlElement& root) {
        bool changed = false;
        forEachRecordElement(root, [&](TiXmlElement& record) {
            const char* recordId = record.Attribute("id");
            // A record without an id compares as "", and returning true skips it.
            if ((recordId == nullptr ? "" : recordId) != id) return true;
            const char* oldText = record.Attribute("status");
            const std::string old = oldText == nullptr ? "" : oldText;
            record.SetAttribute("status", recordIndexStatusText(done));
            logDebug("record id %s status %s to %d", id.c_str(), old.c_str(), static_cast<int>(done));
            changed = true;
            // Returning false stops at the first match, so later records with the same id keep
            // their status.
            return false;
        });
        // false when no record matched, which leaves the index unwritten.
        return changed;
    });
    logDebug("close recordIndex_lock");
}
