// Feeds arbitrary bytes, decoded as RTMP chunks, to the RTMP command handler of a connection without a
// network session (its replies are dropped). The channels live/stream and live/second are configured.
// The first input byte picks where the rest is cut into two reads, as for the chunk decoder's target.
// After each input no play engine may be left.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/ProgramFolder.h"
#include "netlib/BaseObject.h"
#include "netlib/IoBuffer.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "rtmp/Packet.h"
#include "rtmp/RtmpContext.h"
#include "rtmp/RtmpProtocolDecoder.h"
#include "server/config/LiveInfoStore.h"
#include "server/rtmpsessions/RTMPConnection.h"
#include "server/rtmpsessions/RTMPHandler.h"
#include "streams/PlayEngine.h"

namespace {

// The program folder with the configured channels, made once.
void configureChannels() {
    static const fuzzsupport::ProgramFolder folder(fuzzsupport::ProgramFolder::Files{
        {"conf/liveinfo.xml", "<lives><live id=\"1\" appname=\"live\" livename=\"stream\" />"
                              "<live id=\"2\" appname=\"live\" livename=\"second\" /></lives>"}});
    static const bool loaded = (loadLiveInfos(), true);
    (void)loaded;
}

bool feed(RTMPHandler& handler, RTMPConnection& connection, RtmpContext& context, IoBuffer& pending,
          const uint8_t* bytes, size_t length) {
    if (length > 0) pending.putBytes(bytes, static_cast<int>(length));
    pending.compact();
    std::vector<BaseObject*> decoded;
    bool ok = RtmpProtocolDecoder::decodeBuffer(&context, &pending, decoded);
    for (BaseObject* object : decoded) {
        handler.messageReceived(&connection, &context, static_cast<Packet*>(object));
        delete object;
    }
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RTMPHandler handler;
    configureChannels();
    if (size < 1) return 0;
    size_t cut = 1 + (size > 1 ? data[0] % (size - 1) : 0);
    {
        RtmpContext context;
        context.state = RtmpContext::kConnected;
        RTMPConnection connection(nullptr, &context);
        IoBuffer pending;
        if (feed(handler, connection, context, pending, data + 1, cut - 1)) {
            feed(handler, connection, context, pending, data + cut, size - cut);
        }
        handler.connectionClosed(&connection, &context);
    }
    // What the connection's plays made goes with it: once deferred deletion has run, no play engine is
    // left (an engine that nothing closes keeps its play-side stream, and is kept by it).
    LazyDeleteObjectManager::getInstance()->deleteAllNow();
    if (PlayEngine::liveEngines() != 0) __builtin_trap();
    return 0;
}
