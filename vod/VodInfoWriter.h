#pragma once

#include "vod/VodInfo.h"

#include <string>

// The writers of conf/vodinfo.xml: the administration's commands and the cluster copy call them. Each
// loads the file under configMutex, changes it and publishes it whole through a temporary file and a
// rename, then re-reads the store with the mutex released. A file that does not parse is kept as
// "vodinfo.xml.bak" and a new one (root element "vods") is started; a missing one is created. Must not
// be called with configMutex held; safe from any thread.
class VodInfoWriter {
public:
    virtual ~VodInfoWriter() = default;

    // Appends the application with a new id (one more than the largest id, at least 2) and the current
    // local time as its createDate.
    void addVodInfo(const VodInfo& record);
    // Appends the application with its own id and createDate: a copy of another server's application,
    // which has to go on matching it by id and date.
    void adoptVodInfo(const VodInfo& record);
    // Rewrites name, folder, alias and flags of the first application with the record's id (elements
    // without an id are skipped) and replaces its outputs; its id and createDate stay, unless
    // `adoptCreateDate` asks for the record's date (a copy catching up with its origin).
    void editVodInfo(const VodInfo& record, bool adoptCreateDate = false);
    // Removes the first application with the record's id.
    void delVodInfo(const VodInfo& record);
    // Stores the served endings (";"-separated, kept as given) in the "format" element.
    void setSupportedVodFormat(const std::string& formats);
};
