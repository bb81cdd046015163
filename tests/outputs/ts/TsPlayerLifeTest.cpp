// The life of an HTTP-TS player (/ts/): its connection keeps it while open, and it goes with the
// connection's close, at once, not after deferred deletion's 30-40 s, also when its stream closed first
// and took its MPEG-TS engine along. The player holds its session, so the session's shell going is the
// player gone. Run under ASan, and again with deferred deletion at zero.
#include "http/HttpUrlHandlerRegistry.h"
#include "media/MediaMessages.h"
#include "netlib/IoSession.h"
#include "outputs/ts/TsEngines.h"
#include "outputs/ts/TsOverHttpHandler.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/StreamOutputFactory.h"
#include "streams/StreamServices.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"
#include "tests/streams/RecordingFakes.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace {

using testsupport::eventually;

// Well short of deferred deletion's delay, and generous for a loaded machine.
constexpr std::chrono::seconds kWellBeforeTheDelay{20};

class TsPlayerLifeTest : public testing::Test {
protected:
    void SetUp() override {
        port.handlers.install(HttpUrlHandlerRegistry::kTs, std::make_unique<TsOverHttpHandler>());
        ASSERT_TRUE(port.start());
        stream = new ClientBroadcastStream();
        stream->setTimings(fastTimings());
        stream->setApp("live");
        stream->setName("tslife");
        stream->start();
        ClientBroadcastStreamManager::getInstance().AddClientBroadcastStream(stream);
        stream->pushMessage(videoMessage({0x17, 0x00, 0x01, 0x42}, 0).get());
        stream->pushMessage(videoMessage({0x17, 0x01, 0xAA}, 40).get());
        sessionsBefore = IoSession::allocatedCount();
    }
    void TearDown() override { closeStream(); }

    void closeStream() {
        if (stream != nullptr) ClientBroadcastStreamManager::getInstance().DelClientBroadcastStream(stream, false);
        stream = nullptr;
    }
    // The player's reply has begun: the stream has taken its client.
    static void play(HttpRawClient& client) {
        ASSERT_TRUE(client.send(getRequest("/ts/live/tslife")));
        const HttpRawClient::Reply reply = client.readHeadReply();
        ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    }
    bool playerGone() const {
        return port.openConnections() == 0 && IoSession::allocatedCount() <= sessionsBefore;
    }

    TsEngines engines{1000, nullptr};
    StreamOutputFactory factory{&engines};
    // The streams of the test make their MPEG-TS engines here.
    ScopedStreamServices services{[this] {
        StreamServices made;
        made.outputFactory = &factory;
        return made;
    }()};
    HttpTestPort port;
    ClientBroadcastStream* stream = nullptr;  // listed in the process's registry until closeStream
    int64_t sessionsBefore = 0;
};

TEST_F(TsPlayerLifeTest, APlayersCloseFreesItAtOnce) {
    {
        HttpRawClient client(port.port());
        play(client);
    }
    EXPECT_TRUE(eventually([&] { return playerGone(); }, kWellBeforeTheDelay));
}

// The stream closed under the player: its engine went with it, so nothing reaches the player any more,
// which stays with its open connection and goes with its close.
TEST_F(TsPlayerLifeTest, APlayerWhoseStreamClosedFirstStaysWithItsConnectionAndGoesWithItsClose) {
    {
        HttpRawClient client(port.port());
        play(client);
        closeStream();
        EXPECT_EQ(port.openConnections(), 1);
        EXPECT_GT(IoSession::allocatedCount(), sessionsBefore) << "the open connection's player";
    }
    EXPECT_TRUE(eventually([&] { return playerGone(); }, kWellBeforeTheDelay));
}

}  // namespace
