#pragma once

#include "vod/VodInfo.h"

#include <string>

// The writers of conf/vodinfo.xml: the administration's commands and the cluster copy call them. Each
// loads the file under configMutex, changes it and publishes it whole through a temporary file and a
// rename, then re-reads the store with the mutex released. A missing file is created (root element
// "vods"); one that cannot be read is left as it is. Each returns false when the file could not be read or
// written. Must not be called with configMutex held; safe from any thread.
class VodInfoWriter {
public:
    virtual ~VodInfoWriter() = default;

    // Appends the application with a new id (one more than the largest id, at least 2) and the current
    // local time as its createDate.
    bool addVodInfo(const VodInfo& record);
    // Appends the application with its own id and createDate: a copy of another server's application,
    // which has to go on matching it by id and date.
    bool adoptVodInfo(const VodInfo& record);
    // Rewrites name, folder, alias and flags of the first application with the record's id (elements
    // without an id are skipped) and replaces its outputs; its id and createDate stay, unless
    // `adoptCreateDate` asks for the record's date (a copy catching up with its origin).
    bool editVodInfo(const VodInfo& record, bool adoptCreateDate = false);
    // Removes the first application with the record's id.
    bool delVodInfo(const VodInfo& record);
    // Stores the served endings (";"-separated, kept as given) in the "format" element.
    bool setSupportedVodFormat(const std::string& formats);
};
