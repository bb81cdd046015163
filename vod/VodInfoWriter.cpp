/*
 * Edits conf/vodinfo.xml. Each public method turns its request into a change to the root element
 * and passes it to changeFile. changeFile applies the change through changeConfigFile with root
 * "vods", then re-reads the store with VodInfo::load, so the published catalog reflects whatever
 * the file holds afterwards, saved or not. Applications are found by id with findApplication and
 * written by appendApplication, whose outputs go through appendOutputs in one of two attribute
 * layouts.
 */
#include "vod/VodInfoWriter.h"

#include "common/ServerUtil.h"
#include "server/config/ConfigValues.h"
#include "common/TranscodeSettingsWriting.h"
#include "server/config/TranscodeElementLayout.h"
#include "server/config/XmlFileChange.h"
#include "server/core/RootFolder.h"

#include <tinyxml.h>

#include <algorithm>
#include <functional>

namespace {

using configvalues::flagText;

const char kWhat[] = "VOD applications";

// Outputs in the attribute order of an added application (height before width) or of an edited one.
void appendOutputs(TiXmlElement& vod, const VodInfo& record, bool widthFirst) {
    // Added and adopted applications pass false; edited ones pass true.
    for (const OutputStreamEntry& entry : record.getOutputs()) {
        TiXmlElement output("output");
        output.SetAttribute("name", entry.name);
        setTranscodeAttributes(output, entry, widthFirst ? kEditedOutputAttributes : kAddedVodOutputAttributes);
        vod.InsertEndChild(output);
    }
}

void appendApplication(TiXmlElement& root, const VodInfo& record, int id, const std::string& createDate) {
    TiXmlElement vod("vod");
    vod.SetAttribute("id", id);
    vod.SetAttribute("appname", record.appname);
    vod.SetAttribute("datapath", record.datapath);
    vod.SetAttribute("alias", record.alias);
    vod.SetAttribute("sso", flagText(record.sso));
    vod.SetAttribute("enableAdv", flagText(record.enableAdv));
    vod.SetAttribute("createDate", createDate);
    appendOutputs(vod, record, false);
    root.InsertEndChild(vod);
}

// The first application element with that id, from the first "vod" element on; elements without an id
// (the "format" element) are skipped.
TiXmlElement* findApplication(TiXmlElement& root, int id) {
    // Ids compare by decimalPrefix, as readXml reads them. Unlike in readApplications, a first
    // "vod" without an id is skipped too.
    for (TiXmlElement* element = root.FirstChildElement("vod"); element != nullptr;
         element = element->NextSiblingElement()) {
        const char* text = element->Attribute("id");
        if (text != nullptr && configvalues::decimalPrefix(text) == id) return element;
    }
    return nullptr;
}

bool changeFile(const std::function<void(TiXmlElement& root)>& change) {
    const bool saved = changeConfigFile(rootFolder() + "conf/vodinfo.xml", "vods", kWhat, [&change](TiXmlElement& root) {
        change(root);
        return true;
    });
    // Runs after changeConfigFile has returned, and even when saving failed.
    VodInfo::load();
    return saved;
}

}  // namespace

bool VodInfoWriter::addVodInfo(const VodInfo& record) {
    // Starting at 1 makes the lowest new id 2: no applications gives 2, and ids 3 and 7 give 8.
    int largest = 1;
    for (const VodInfo& existing : VodInfo::getVodInfos()) largest = std::max(largest, existing.id);
    const std::string createDate = ServerUtil::localDateNow();
    return changeFile([&](TiXmlElement& root) { appendApplication(root, record, largest + 1, createDate); });
}

bool VodInfoWriter::adoptVodInfo(const VodInfo& record) {
    return changeFile([&](TiXmlElement& root) { appendApplication(root, record, record.id, record.createDate); });
}

bool VodInfoWriter::editVodInfo(const VodInfo& record, bool adoptCreateDate) {
    return changeFile([&](TiXmlElement& root) {
        TiXmlElement* vod = findApplication(root, record.id);
        // With no application of that id, the change leaves the tree as it is.
        if (vod == nullptr) return;
        vod->SetAttribute("appname", record.appname);
        vod->SetAttribute("datapath", record.datapath);
        vod->SetAttribute("alias", record.alias);
        vod->SetAttribute("sso", flagText(record.sso));
        vod->SetAttribute("enableAdv", flagText(record.enableAdv));
        if (adoptCreateDate) vod->SetAttribute("createDate", record.createDate);
        while (TiXmlElement* output = vod->FirstChildElement("output")) vod->RemoveChild(output);
        // Every earlier "output" child has just been removed, so the outputs are replaced, in the
        // edited layout; other children stay.
        appendOutputs(*vod, record, true);
    });
}

bool VodInfoWriter::delVodInfo(const VodInfo& record) {
    return changeFile([&](TiXmlElement& root) {
        // Only the first match is removed.
        if (TiXmlElement* vod = findApplication(root, record.id)) root.RemoveChild(vod);
    });
}

bool VodInfoWriter::setSupportedVodFormat(const std::string& formats) {
    return changeFile([&](TiXmlElement& root) {
        // The first "format" element is updated in place; only when there is none is a new element
        // appended, after the applications.
        if (TiXmlElement* format = root.FirstChildElement("format")) {
            format->SetAttribute("type", formats);
            return;
        }
        TiXmlElement format("format");
        format.SetAttribute("type", formats);
        root.InsertEndChild(format);
    });
}
