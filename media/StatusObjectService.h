#pragma once

#include "media/StatusObject.h"

#include <map>
#include <memory>
#include <string>

// The table of fixed NetConnection and NetStream status codes, built once by the RTMP handler and
// read-only afterwards. Its objects are shared by every caller and never handed over.
class StatusObjectService {
public:
    StatusObjectService();
    virtual ~StatusObjectService();

    // The table's own object for the code (still owned by the table), or null. Properties a caller sets
    // on it stay on it for every later user.
    StatusObject* getStatusObject(const std::string& code) const;

private:
    void loadStatusObjects();
    void add(const char* code, const char* level, const char* description = "");

    std::map<std::string, std::unique_ptr<StatusObject>> table_;
};
