// Feeds arbitrary bytes to the RTMP chunk decoder of a session past the handshake. The first input
// byte picks where the rest is cut into two reads, so that waiting for split headers is exercised too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netlib/IoBuffer.h"
#include "netlib/BaseObject.h"
#include "rtmp/RtmpContext.h"
#include "rtmp/RtmpProtocolDecoder.h"

namespace {

bool feed(RtmpContext& context, IoBuffer& pending, const uint8_t* bytes, size_t length) {
    if (length > 0) pending.putBytes(bytes, static_cast<int>(length));
    pending.compact();
    std::vector<BaseObject*> decoded;
    bool ok = RtmpProtocolDecoder::decodeBuffer(&context, &pending, decoded);
    for (BaseObject* object : decoded) delete object;
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t cut = 1 + (size > 1 ? data[0] % (size - 1) : 0);
    RtmpContext context;
    context.state = RtmpContext::kConnected;
    IoBuffer pending;
    if (feed(context, pending, data + 1, cut - 1)) feed(context, pending, data + cut, size - cut);
    return 0;
}
