// conf/liveinfo.xml as the cluster centre or an edited file may hand it over: every live element.
#include "server/config/LiveInfo.h"

#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TiXmlDocument document;
    document.Parse(text.c_str());
    if (const TiXmlElement* root = document.RootElement()) {
        for (const TiXmlElement* element = root->FirstChildElement("live"); element != nullptr;
             element = element->NextSiblingElement()) {
            LiveInfo info;
            parseLiveInfo(*element, info);
            (void)info.toJsonText();
        }
    }
    return 0;
}
