// Registration bodies and node lists come from other programs over the admin port and from the
// cluster centre; transcoding-plan bodies from administration clients. None may crash the reader.
#include "server/remote/RegisterInfo.h"
#include "server/config/TransferPlan.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    RegisterInfo info;
    info.fromJsonText(text);
    std::vector<RegisterInfo> nodes;
    registerInfosFromJson(text, nodes);
    registerInfosToJson(nodes);
    TransferPlan plan;
    (void)plan.fromJson(text);
    return 0;
}
