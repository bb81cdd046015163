// The RTMP port from a connection's first byte: the handshake (C0, C1, C2), then chunks, as the
// acceptor hands received bytes to the port's handler, on a session held in memory (its replies stay
// in its send queue). The channel live/stream is configured, and the encoder login may be required.
//
// Input: a flags byte (bit 0: login required; bit 1: the peer is this machine), two 16-bit cut points,
// then the client's bytes, handed over as three receives cut at those points.
//
// The port's input budget is small (256 KiB), so that a session with a few messages begun is charged
// for them, and closed when it would pass it.
//
// Each input ends with nothing of it left: its session, connection and streams are deleted, nothing is
// left charged in the budget, and the opaque values its logins were issued, which the server keeps for
// their lifetime, are let go of.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "fuzz/MemorySession.h"
#include "fuzz/MovableClock.h"
#include "fuzz/ProgramFolder.h"
#include "common/MemoryBudget.h"
#include "platform/Clock.h"
#include "rtmp/RtmpInputBudget.h"
#include "rtmp/RtmpProtocolDecoder.h"
#include "rtmp/RtmpProtocolEncoder.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/ServerStartupInfo.h"
#include "server/rtmpsessions/RTMPIoHandler.h"
#include "server/rtmpsessions/RtmpEncoderLogin.h"
#include "streams/ClientBroadcastStreamManager.h"

namespace {

constexpr const char* kEncoderUser = "enc";
constexpr const char* kEncoderPassword = "secret";
constexpr int64_t kInputBudgetBytes = 256 << 10;

// Lets go of the opaque values the input's logins were issued: once the clock is past their lifetime, a
// challenge of the target's own clears the expired ones, and its answer takes the new one.
void forgetIssuedOpaques(fuzzsupport::MovableClock& clock) {
    RtmpEncoderLogin& logins = RtmpEncoderLogin::getInstance();
    clock.move(RtmpEncoderLogin::kOpaqueLifetimeMs + 1);
    RtmpEncoderLogin::Query query;
    query.user = kEncoderUser;
    std::string opaque;
    if (logins.check(query, kEncoderUser, kEncoderPassword, &opaque) != RtmpEncoderLogin::Outcome::kChallenge) return;
    query.opaque = opaque;
    query.response = "none";
    (void)logins.check(query, kEncoderUser, kEncoderPassword, &opaque);
}

struct RtmpPort {
    RtmpPort()
        : clockInstalled(clock),
          folder(fuzzsupport::ProgramFolder::Files{
              {"conf/liveinfo.xml", "<lives><live id=\"1\" appname=\"live\" livename=\"stream\" /></lives>"}}) {
        loadLiveInfos();
        loginSettings.rtmp_auth_enable = true;
        loginSettings.securityUser = kEncoderUser;
        loginSettings.securityPassword = kEncoderPassword;
        handler.setDecoder(&decoder);
        handler.setEncoder(&encoder);
        handler.setInputBudget(&inputBudget);
    }
    fuzzsupport::MovableClock clock;
    platform::ScopedClockOverride clockInstalled;
    fuzzsupport::ProgramFolder folder;
    ServerStartupInfo loginSettings;
    MemoryBudget inputBudget{kInputBudgetBytes, rtmpInputShare(kInputBudgetBytes), RtmpProtocolDecoder::kUnbudgetedBytes};
    RtmpProtocolDecoder decoder;
    RtmpProtocolEncoder encoder;
    RTMPIoHandler handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RtmpPort port;
    if (size < 5) return 0;
    startupInfo = (data[0] & 1) != 0 ? &port.loginSettings : nullptr;
    const uint8_t* bytes = data + 5;
    const size_t length = size - 5;
    size_t first = fuzzsupport::cutPoint(data + 1, length);
    size_t second = fuzzsupport::cutPoint(data + 3, length);
    if (second < first) std::swap(first, second);
    {
        fuzzsupport::MemorySession connection(port.handler, (data[0] & 2) != 0 ? "127.0.0.1" : "192.0.2.7", 1935);
        (void)(connection.receive(bytes, first) && connection.receive(bytes + first, second - first) &&
               connection.receive(bytes + second, length - second));
    }
    startupInfo = nullptr;
    if (port.inputBudget.used() != 0) __builtin_trap();
    ClientBroadcastStreamManager::getInstance().closeAllStreams();
    fuzzsupport::deleteEndedObjects();
    forgetIssuedOpaques(port.clock);
    return 0;
}
