// Request bodies of the administration: live channels (one object or a list) and server settings.
#include "server/config/LiveInfo.h"
#include "server/config/ServerStartupInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    LiveInfo info;
    if (info.fromJsonText(text)) {
        (void)info.toJsonText();
    }
    std::vector<LiveInfo> list;
    if (liveInfosFromJson(text, list)) {
        (void)liveInfosToJson(list, true);
    }
    ServerStartupInfo settings;
    if (settings.fromJsonText(text)) {
        (void)settings.toJsonText();
    }
    return 0;
}
