// Bytes on the admin port from any peer: requests taken out of two receives cut anywhere, as a local
// peer (no key string) or a remote one (with the key "k"), and every body reader of the commands run
// over each request's body; the same bytes as a LAN-scan answer datagram. No file, no network.
#include "admin/AdminBodies.h"
#include "admin/AdminEScanEncoder.h"
#include "admin/AdminFrame.h"
#include "server/config/ServerStartupInfo.h"
#include "server/remote/RegisterInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void readBodies(const std::string& body) {
    std::string first;
    std::string second;
    bool flag = false;
    (void)readSsoBody(body, first, second);
    (void)readCrossDomainBody(body, flag, first);
    (void)readAccessPolicyBody(body, flag, first);
    (void)readTimeUploadBody(body, first);
    ServerStartupInfo settings;
    (void)settings.fromJsonText(body);
    AdminEScanEncoder::fromJson(body);
    RegisterInfo info;
    info.fromJsonText(body);
}

// Appends the received bytes and takes every complete request, as the admin decoder does; false once
// the session would be closed.
bool receive(std::string& pending, const uint8_t* bytes, size_t length, bool carriesKey) {
    pending.append(reinterpret_cast<const char*>(bytes), length);
    size_t taken = 0;
    for (;;) {
        AdminFrame frame;
        size_t consumed = 0;
        const AdminFrameStatus status =
            parseAdminFrame(pending.data() + taken, pending.size() - taken, carriesKey, "k", frame, consumed);
        if (status == AdminFrameStatus::kIncomplete) break;
        if (status != AdminFrameStatus::kRequest) return false;
        taken += consumed;
        readBodies(frame.body);
    }
    pending.erase(0, taken);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool carriesKey = (data[0] & 1) != 0;
    const size_t rest = size - 1;
    const size_t cut = rest == 0 ? 0 : (data[0] >> 1) % (rest + 1);
    std::string pending;
    if (receive(pending, data + 1, cut, carriesKey)) receive(pending, data + 1 + cut, rest - cut, carriesKey);
    EncoderRecord record;
    AdminEScanEncoder::parseAnswer(data, size, record);
    return 0;
}
