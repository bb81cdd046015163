// The VOD application record: its XML and JSON forms.
#include "vod/VodInfo.h"

#include "common/JsonText.h"
#include "server/config/ConfigMutexes.h"
#include "server/config/ConfigValues.h"
#include "server/config/JsonMemberReader.h"
#include "common/TranscodeSettingsWriting.h"

#include <tinyxml.h>

namespace {

// An absent attribute reads as an empty string, so a missing appname, datapath or createDate
// leaves the field empty.
std::string attributeText(const TiXmlElement& element, const char* name) {
    const char* value = element.Attribute(name);
    return value != nullptr ? value : "";
}

// The output's name and transcoding settings, without the channel count (which the VOD list form has
// never carried).
Json::Value outputToJson(const OutputStreamEntry& output) {
    Json::Value value;
    value["name"] = output.name;
    addTranscodeSettings(value, output);
    value.removeMember("channel");
    return value;
}

}  // namespace

// Fields are assigned onto `out` as they are found. sso and enableAdv keep their previous values
// when their attributes are absent, and outputs are appended to whatever `out` already holds;
// readApplications passes a fresh record each time.
void VodInfo::readXml(const TiXmlElement& element, VodInfo* out) {
    out->id = configvalues::decimalPrefix(element.Attribute("id"));
    out->appname = attributeText(element, "appname");
    out->datapath = attributeText(element, "datapath");
    out->createDate = attributeText(element, "createDate");
    if (element.Attribute("sso") != nullptr) out->sso = configvalues::exactlyTrue(element, "sso");
    if (element.Attribute("enableAdv") != nullptr) out->enableAdv = configvalues::exactlyTrue(element, "enableAdv");
    configvalues::readText(element, "alias", out->alias);
    for (const TiXmlElement* output = element.FirstChildElement("output"); output != nullptr;
         output = output->NextSiblingElement("output")) {
        out->outputs.push_back(OutputStreamEntry::fromXml(*output));
    }
}

// The walk starts at the first "vod" child and then visits every following sibling, whatever its
// name. The first is always read, later ones only with an id: children vod id=1, format, vod id=3
// give records 1 and 3. Children before the first "vod" are never looked at.
void VodInfo::readApplications(const TiXmlElement& root, std::vector<VodInfo>* out) {
    const TiXmlElement* first = root.FirstChildElement("vod");
    for (const TiXmlElement* element = first; element != nullptr; element = element->NextSiblingElement()) {
        if (element != first && element->Attribute("id") == nullptr) continue;
        VodInfo record;
        readXml(*element, &record);
        out->push_back(record);
    }
}

// The lock is held only for the copy, so callers walk the result without it.
std::vector<OutputStreamEntry> VodInfo::getOutputs() const {
    std::lock_guard<std::mutex> lock(recordListMutex());
    return outputs;
}

Json::Value VodInfo::toJsonValue(const VodInfo& record) {
    Json::Value value;
    value["id"] = record.id;
    value["appName"] = record.appname;
    value["createdDate"] = record.createDate;
    value["dataPath"] = record.datapath;
    value["alias"] = record.alias;
    Json::Value list;  // null when there is no output
    for (const OutputStreamEntry& output : record.getOutputs()) list.append(outputToJson(output));
    value["outputs"] = list;
    return value;
}

std::string VodInfo::toJsonArray(const std::vector<VodInfo>& records) {
    // Json::Value's append turns the null value into an array on the first record, so an empty
    // vector leaves it null.
    Json::Value array;
    for (const VodInfo& record : records) array.append(toJsonValue(record));
    return toJsonText(array);
}

bool VodInfo::fromJson(const std::string& text) {
    Json::Value value;
    if (!parseJsonText(text, value) || !value.isObject()) return false;
    // Everything is read into a copy, and *this is assigned only after every check has passed, so
    // any failure leaves the record as it was.
    VodInfo read(*this);
    MemberReader member;
    read.appname = member.text(value, "appName");
    read.alias = member.text(value, "alias");
    read.datapath = member.text(value, "dataPath");
    read.createDate = member.text(value, "createdDate");
    read.sso = member.flag(value, "sso");
    read.enableAdv = member.flag(value, "enableAdv");
    read.id = member.number(value, "id");
    // Outputs are replaced, never merged: without an "outputs" array the record ends up with none.
    read.outputs.clear();
    if (const Json::Value* list = member.nested(value, "outputs", Json::arrayValue)) {
        for (const Json::Value& element : *list) {
            // A non-object element rejects the whole body at once, before the reader's own errors
            // are looked at.
            if (!element.isObject()) return false;
            OutputStreamEntry entry;
            readOutputEntry(member, element, entry);
            entry.channel = 2;  // the list form carries no channel count
            read.outputs.push_back(entry);
        }
    }
    // The reader's errors from all the fields above are checked here, once.
    if (!member.ok()) return false;
    *this = read;
    return true;
}
