// VOD applications as they come from outside: conf/vodinfo.xml as a cluster centre hands it over (or a
// user edits it), and the JSON body of the administration's VOD commands.
#include "vod/VodInfo.h"

#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TiXmlDocument document;
    document.Parse(text.c_str());
    if (const TiXmlElement* root = document.RootElement()) {
        std::vector<VodInfo> applications;
        VodInfo::readApplications(*root, &applications);
        (void)VodInfo::toJsonArray(applications);
    }
    VodInfo record;
    if (record.fromJson(text)) (void)VodInfo::toJsonArray({record});
    return 0;
}
