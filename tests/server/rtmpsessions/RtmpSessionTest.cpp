// The RTMP port in this process, driven byte by byte by a raw client: what each command is answered
// with, the encoder login, publishing refusals and replacement, acknowledgements.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/MemoryBudget.h"
#include "media/ControlMessages.h"
#include "media/IntegerObject.h"
#include "media/MediaMessages.h"
#include "media/StringObject.h"
#include "netlib/IoBuffer.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/SessionRef.h"
#include "rtmp/InvokeMessage.h"
#include "rtmp/RtmpInputBudget.h"
#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "server/rtmpsessions/RTMPConnection.h"
#include "server/rtmpsessions/RTMPIoHandler.h"
#include "server/rtmpsessions/RtmpEncoderLogin.h"
#include "server/rtmpsessions/RtmpService.h"
#include "server/config/ServerStartupInfo.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/IPushEngine.h"
#include "streams/ITsEngine.h"
#include "streams/PlayServices.h"
#include "streams/StreamServices.h"
#include "platform/Clock.h"
#include "server/stats/StatisticManager.h"
#include "common/VodCatalog.h"
#include "streams/PlayEngine.h"
#include "tests/server/rtmpsessions/RtmpRawClient.h"
#include "tests/streams/HeldOnDemandStreams.h"
#include "tests/support/AnsweringHttpServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StalledDiskWriters.h"
#include "tests/support/TempFolder.h"

namespace {

constexpr int kWaitMs = 30000;

std::string param(Packet* packet, const char* name) {
    auto* invoke = packet ? dynamic_cast<InvokeMessage*>(packet->getMessage()) : nullptr;
    if (invoke == nullptr) return "";
    auto found = invoke->getParams().find(name);
    if (found == invoke->getParams().end()) return "";
    auto* text = dynamic_cast<StringObject*>(found->second.get());
    return text ? text->getValue() : "";
}

// The value of name=... in a reject description's query.
std::string queryValue(const std::string& description, const std::string& name) {
    size_t at = description.find(name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 1;
    return description.substr(at, description.find('&', at) - at);
}

class RtmpSessionTest : public testing::Test {
protected:
    void SetUp() override {
        previousRoot = rootFolder();
        setRootFolder(folder.path());
        ::mkdir(folder.file("conf").c_str(), 0755);
        testsupport::writeWholeFile(folder.file("conf/liveinfo.xml"),
                                    "<lives><live id=\"1\" appname=\"live\" livename=\"stream\" />"
                                    "<live id=\"2\" appname=\"live\" livename=\"second\" />"
                                    "<live id=\"3\" appname=\"live\" livename=\"closed\" liveProperty=\"3\" />"
                                    "<live id=\"4\" appname=\"live\" livename=\"outputs\" enableHLS=\"true\" enableTS=\"true\" "
                                    "tsAddress=\"239.0.0.1:1234\" outputMode=\"1\"><output name=\"720p\" />"
                                    "<forwardUrl>rtmp://a/live/x</forwardUrl></live>"
                                    "<live id=\"5\" appname=\"live\" livename=\"guarded\" sso=\"true\" />"
                                    "<live id=\"6\" appname=\"live\" livename=\"lazy\" />"
                                    "<live id=\"7\" appname=\"linked\" livename=\"cam\" /></lives>");
        loadLiveInfos();
        settings.sendBufferSize = 1 << 20;
        settings.receiveBufferSize = 1 << 20;
        settings.receiveMessageSize = 1 << 20;
        settings.max_buffer_size = 5 << 20;
        settings.securityUser = "enc";
        settings.securityPassword = "secret";
        previousSettings = startupInfo;
        startupInfo = &settings;
    }
    void TearDown() override {
        if (service) service->stop();
        if (previousServices) installPlayServices(*previousServices);
        startupInfo = previousSettings;
        setRootFolder(previousRoot);
    }
    // Channels are made on demand by `onDemand` until the test ends.
    void makeOnDemandBy(HeldOnDemandStreams& onDemand) {
        previousServices = playServices();
        PlayServices services = *previousServices;
        services.onDemand = &onDemand;
        installPlayServices(services);
    }
    void start() {
        service.reset(new RtmpService(settings));
        port = testsupport::freeTcpPort();
        ASSERT_TRUE(service->bind(port));
    }
    // A client past the handshake and an accepted connect.
    std::unique_ptr<RtmpRawClient> connected(bool player, const std::string& app = "live",
                                             const char* bindAddress = nullptr) {
        (void)bindAddress;
        std::unique_ptr<RtmpRawClient> client(new RtmpRawClient(port));
        EXPECT_TRUE(client->handshake());
        client->connectApp(app, player);
        std::unique_ptr<Packet> reply = client->nextCommand(kWaitMs);
        EXPECT_EQ("_result", commandName(reply.get()));
        return client;
    }
    // publish on message stream 2 (as after createStream); the first onStatus it causes.
    std::unique_ptr<Packet> publish(RtmpRawClient& client, const std::string& name) {
        client.command(3, 0, "createStream", 2);
        EXPECT_EQ("_result", commandName(client.nextCommand(kWaitMs).get()));
        client.command(8, 2, "publish", 3, {RtmpRawClient::amfString(name), RtmpRawClient::amfString("live")});
        return client.nextCommand(kWaitMs);
    }

    // A connected player that has created its stream.
    std::unique_ptr<RtmpRawClient> player() {
        std::unique_ptr<RtmpRawClient> client = connected(true);
        client->command(3, 0, "createStream", 2);
        EXPECT_EQ("_result", commandName(client->nextCommand(kWaitMs).get()));
        return client;
    }
    // Video key frames whose last byte tells the channels apart.
    static void sendFrame(RtmpRawClient& publisher, uint8_t tag) {
        publisher.sendMessage(6, 9, 2, {0x17, 0x01, 0, 0, 0, tag});
    }
    // Reads until a video message tagged `tag` arrives; every other tag seen on the way is added to `others`.
    static bool receivesFrame(RtmpRawClient& client, uint8_t tag, std::string* others = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::unique_ptr<Packet> packet = client.nextPacket(100);
            if (!packet || packet->getHeader()->dataType != 9) continue;
            IoBuffer* payload = static_cast<VideoMessage*>(packet->getMessage())->getData();
            const uint8_t last = payload->array()[payload->limit() - 1];
            if (last == tag) return true;
            if (others != nullptr) others->push_back(static_cast<char>(last));
        }
        return false;
    }
    // The next reply ("_result" or "_error") with its transaction id, passing over status events.
    static std::pair<std::string, double> nextReply(RtmpRawClient& client) {
        for (;;) {
            std::unique_ptr<Packet> packet = client.nextCommand(kWaitMs);
            if (!packet) return {"", -1};
            const std::string name = commandName(packet.get());
            if (name == "_result" || name == "_error") {
                return {name, static_cast<InvokeMessage*>(packet->getMessage())->getTransactionId()};
            }
        }
    }
    static size_t playersOf(const char* name) {
        ClientBroadcastStream* stream = playRegistry().holdStream("live", name).get();
        return stream == nullptr ? 0 : stream->consumerCount();
    }

    testsupport::TempFolder folder;
    std::string previousRoot;
    ServerStartupInfo settings;
    const ServerStartupInfo* previousSettings = nullptr;
    std::unique_ptr<RtmpService> service;
    int port = 0;
    std::optional<PlayServices> previousServices;
};

TEST_F(RtmpSessionTest, AcceptedConnectSendsBandwidthThenStreamBeginThenSuccess) {
    start();
    RtmpRawClient client(port);
    ASSERT_TRUE(client.handshake());
    client.connectApp("live", false);
    std::unique_ptr<Packet> reply = client.nextCommand(kWaitMs);
    ASSERT_EQ("_result", commandName(reply.get()));
    EXPECT_EQ("NetConnection.Connect.Success", param(reply.get(), "code"));
    EXPECT_EQ("ZLK/0,1,0,0", param(reply.get(), "fmsVer"));
    ASSERT_EQ(3u, client.skipped.size());
    auto* window = dynamic_cast<ClientBWMessage*>(client.skipped[0]->getMessage());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(64000, window->getBandwidth());
    EXPECT_EQ(0, window->getLimitType());
    auto* acknowledgement = dynamic_cast<ServerBWMessage*>(client.skipped[1]->getMessage());
    ASSERT_NE(acknowledgement, nullptr);
    EXPECT_EQ(64000, acknowledgement->getBandwidth());
    auto* begin = dynamic_cast<PingMessage*>(client.skipped[2]->getMessage());
    ASSERT_NE(begin, nullptr);
    EXPECT_EQ(0, begin->getEventType());
    EXPECT_EQ(0, begin->getValue1());

    // A second connect changes nothing and is answered plainly; createStream always gives 2.
    client.connectApp("other", false);
    EXPECT_EQ("_result", commandName(client.nextCommand(kWaitMs).get()));
    client.command(3, 0, "createStream", 2);
    std::unique_ptr<Packet> created = client.nextCommand(kWaitMs);
    ASSERT_EQ("_result", commandName(created.get()));
    auto* invoke = static_cast<InvokeMessage*>(created->getMessage());
    ASSERT_EQ(1u, invoke->getCall()->getArguments().size());
    EXPECT_EQ(2, static_cast<IntegerObject*>(invoke->getCall()->getArguments()[0])->getValue());
    EXPECT_TRUE(invoke->getParams().empty());
}

TEST_F(RtmpSessionTest, CommandsBeforeConnectAndAfterDisconnectAreNotActedUpon) {
    start();
    RtmpRawClient client(port);
    ASSERT_TRUE(client.handshake());
    client.command(3, 0, "createStream", 2);
    std::unique_ptr<Packet> reply = client.nextCommand(kWaitMs);
    ASSERT_EQ("_result", commandName(reply.get()));
    EXPECT_TRUE(static_cast<InvokeMessage*>(reply->getMessage())->getCall()->getArguments().empty());
}

TEST_F(RtmpSessionTest, PingRequestIsAnsweredWithAPingResponse) {
    start();
    std::unique_ptr<RtmpRawClient> client = connected(true);
    client->sendMessage(2, 4, 0, {0, 6, 0, 0, 0, 9});
    std::unique_ptr<Packet> packet;
    while ((packet = client->nextPacket(kWaitMs)) && packet->getHeader()->dataType != 4) {
    }
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(7, static_cast<PingMessage*>(packet->getMessage())->getEventType());
}

TEST_F(RtmpSessionTest, PublishRefusalsArriveOnTheDataChannelOfStreamTwo) {
    start();
    struct Case {
        std::string name;
        std::string description;
    };
    const Case cases[] = {
        {"", "The stream name may not be empty."},
        {"nochannel", "The live channel doesn't exist."},
        {"closed", "The live channel is not allowed to be published."},
    };
    for (const Case& c : cases) {
        std::unique_ptr<RtmpRawClient> client = connected(false);
        std::unique_ptr<Packet> status = publish(*client, c.name);
        ASSERT_EQ("onStatus", commandName(status.get())) << c.name;
        EXPECT_EQ(9, status->getHeader()->channelId);
        EXPECT_EQ(2, status->getHeader()->streamId);
        EXPECT_EQ("NetStream.Failed", param(status.get(), "code"));
        EXPECT_EQ("error", param(status.get(), "level"));
        EXPECT_EQ(c.description, param(status.get(), "description")) << c.name;
        EXPECT_EQ(c.name, param(status.get(), "details"));
    }
}

TEST_F(RtmpSessionTest, RepublishFromTheSameAddressReplacesTheFirstPublisher) {
    start();
    std::unique_ptr<RtmpRawClient> first = connected(false);
    std::unique_ptr<Packet> started = publish(*first, "stream");
    EXPECT_EQ("NetStream.Publish.Start", param(started.get(), "code"));
    std::unique_ptr<RtmpRawClient> second = connected(false);
    started = publish(*second, "stream");
    EXPECT_EQ("NetStream.Publish.Start", param(started.get(), "code"));
    EXPECT_TRUE(first->waitForClose(kWaitMs));
    // Closing the stream ends the publisher's session too.
    second->command(8, 2, "closeStream", 4);
    EXPECT_TRUE(second->waitForClose(kWaitMs));
}

// The administrator deletes the channel between the publish's listing of its stream and its start (the
// registry's hook does it there): the stream never runs, is listed nowhere and holds nothing, the
// encoder's connection ends without a statistics record left, and the channel takes the next publish.
TEST_F(RtmpSessionTest, AStreamDeletedBetweenItsListingAndItsStartNeverRuns) {
    start();
    std::mutex deletedMutex;
    std::shared_ptr<ClientBroadcastStream> deleted;
    playRegistry().setListedHook([&](ClientBroadcastStream& stream) {
        std::lock_guard<std::mutex> lock(deletedMutex);
        deleted = playRegistry().holdStream("live", "stream");
        EXPECT_EQ(deleted.get(), &stream);
        playRegistry().delStreamByLiveId(1, true);  // the administrator's delete of the channel
    });
    std::unique_ptr<RtmpRawClient> encoder = connected(false);
    encoder->command(3, 0, "createStream", 2);
    EXPECT_EQ("_result", commandName(encoder->nextCommand(kWaitMs).get()));
    encoder->command(8, 2, "publish", 3, {RtmpRawClient::amfString("stream"), RtmpRawClient::amfString("live")});
    EXPECT_TRUE(encoder->waitForClose(kWaitMs));
    playRegistry().setListedHook(nullptr);
    {
        std::lock_guard<std::mutex> lock(deletedMutex);
        ASSERT_NE(deleted, nullptr);
        EXPECT_TRUE(testsupport::eventually([&] { return service->sessionCount() == 0; }));
        EXPECT_TRUE(deleted->isClosed()) << "it started";
        EXPECT_FALSE(deleted->isHeld()) << "a task of it runs";
        EXPECT_EQ(deleted->publisherConnection().get(), nullptr);
        deleted.reset();
    }
    EXPECT_EQ(playRegistry().holdStream("live", "stream"), nullptr);
    EXPECT_TRUE(StatisticManager::getInstance().getUserInfos("live", "stream").empty());

    std::unique_ptr<RtmpRawClient> next = connected(false);
    EXPECT_EQ("NetStream.Publish.Start", param(publish(*next, "stream").get(), "code"));
}

TEST_F(RtmpSessionTest, LoginChallengeIsSingleUseAndWrongCredentialsEndTheAttempt) {
    settings.rtmp_auth_enable = true;
    start();
    auto rejectOf = [&](const std::string& app, bool player) {
        RtmpRawClient client(port);
        EXPECT_TRUE(client.handshake());
        client.connectApp(app, player);
        std::unique_ptr<Packet> reply = client.nextCommand(kWaitMs);
        EXPECT_EQ("_error", commandName(reply.get())) << app;
        EXPECT_EQ("close", commandName(client.nextCommand(kWaitMs).get())) << app;
        return param(reply.get(), "description");
    };
    EXPECT_EQ("[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] :", rejectOf("live", false));
    EXPECT_EQ("[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=nosuchuser",
              rejectOf("live?authmod=adobe&user=bob", false));
    const std::string challenge = rejectOf("live?authmod=adobe&user=enc", false);
    EXPECT_EQ(0u, challenge.find("[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth&user=enc&salt="));
    const std::string opaque = queryValue(challenge, "opaque");
    EXPECT_EQ(opaque, queryValue(challenge, "challenge"));
    ASSERT_EQ(8u, opaque.size());
    EXPECT_EQ("==", opaque.substr(6));
    const std::string salt = queryValue(challenge, "salt");
    const std::string response = RtmpEncoderLogin::computeAuthResponse("enc", "secret", salt, opaque, "0badcafe");
    const std::string login = "live?authmod=adobe&user=enc&challenge=0badcafe&response=" + response + "&opaque=" + opaque;

    std::unique_ptr<RtmpRawClient> encoder = connected(false, login);
    EXPECT_EQ("NetStream.Publish.Start", param(publish(*encoder, "stream").get(), "code"));
    // The same answer a second time: the opaque value has been used.
    EXPECT_EQ("[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed", rejectOf(login, false));

    // A player needs no login to connect, but cannot publish without one.
    std::unique_ptr<RtmpRawClient> player = connected(true);
    std::unique_ptr<Packet> refused = publish(*player, "stream");
    EXPECT_EQ("NetStream.Failed", param(refused.get(), "code"));
    EXPECT_EQ("Publishing needs a login.", param(refused.get(), "description"));
}

TEST_F(RtmpSessionTest, AcknowledgementAfterTheFirstWindowOfReceivedBytes) {
    start();
    std::unique_ptr<RtmpRawClient> client = connected(true);
    // Audio without a stream is dropped (and the connection falls back to not connected), but its bytes
    // count. The session counts a received block once it has been decoded, so it is a later message (a
    // ping request) that finds the window passed.
    client->sendMessage(6, 8, 1, RtmpRawClient::Bytes(130000, 0xAF));
    std::unique_ptr<Packet> packet;
    for (int attempt = 0; attempt < 20 && !packet; ++attempt) {
        client->sendMessage(2, 4, 0, {0, 6, 0, 0, 0, 9});
        while ((packet = client->nextPacket(250)) && packet->getHeader()->dataType != 3) {
        }
    }
    ASSERT_NE(packet, nullptr);
    EXPECT_GE(static_cast<BytesReadMessage*>(packet->getMessage())->getBytesRead(), 122880);
}

TEST_F(RtmpSessionTest, MediaWithoutAPublishDropsTheClientBackToNotConnected) {
    start();
    std::unique_ptr<RtmpRawClient> client = connected(false);
    client->sendMessage(6, 8, 1, {0xAF, 0x01, 0x21, 0x00});
    client->command(3, 0, "createStream", 2);
    std::unique_ptr<Packet> reply = client->nextCommand(kWaitMs);
    ASSERT_EQ("_result", commandName(reply.get()));
    EXPECT_TRUE(static_cast<InvokeMessage*>(reply->getMessage())->getCall()->getArguments().empty())
        << "createStream was acted upon";
}

// A player that switches channels on its stream id, or seeks, and hangs up: once the deferred deletion
// has freed what its session left, both channels go on and new players of both get their media.
TEST_F(RtmpSessionTest, PlayerThatSwitchesChannelsOrSeeksLeavesNothingBehind) {
    start();
    std::unique_ptr<RtmpRawClient> first = connected(false);
    ASSERT_EQ("NetStream.Publish.Start", param(publish(*first, "stream").get(), "code"));
    std::unique_ptr<RtmpRawClient> second = connected(false);
    ASSERT_EQ("NetStream.Publish.Start", param(publish(*second, "second").get(), "code"));
    sendFrame(*first, 'A');
    sendFrame(*second, 'B');

    struct Scenario {
        const char* name;
        bool switchChannel;  // else a seek, which returns to the live edge of the same channel
    };
    for (const Scenario& scenario : {Scenario{"switch", true}, Scenario{"seek", false}}) {
        SCOPED_TRACE(scenario.name);
        std::unique_ptr<RtmpRawClient> viewer = player();
        viewer->command(8, 2, "play", 3, {RtmpRawClient::amfString("stream")});
        ASSERT_TRUE(receivesFrame(*viewer, 'A'));
        viewer->command(8, 2, "seek", 4, {RtmpRawClient::amfNumber(0)});
        sendFrame(*first, 'A');
        ASSERT_TRUE(receivesFrame(*viewer, 'A'));
        if (scenario.switchChannel) {
            viewer->command(8, 2, "play", 5, {RtmpRawClient::amfString("second")});
            ASSERT_TRUE(receivesFrame(*viewer, 'B'));
            // From now on only the second channel: a frame of the first sent before one of the second
            // never arrives in between.
            sendFrame(*first, 'A');
            sendFrame(*second, 'B');
            std::string others;
            ASSERT_TRUE(receivesFrame(*viewer, 'B', &others));
            EXPECT_EQ("", others);
            EXPECT_EQ(0u, playersOf("stream"));
            EXPECT_EQ(1u, playersOf("second"));
        }
        viewer.reset();  // hangs up
        ASSERT_TRUE(testsupport::eventually([] { return playersOf("stream") + playersOf("second") == 0; }));
        LazyDeleteObjectManager::getInstance()->deleteAllNow();

        sendFrame(*first, 'A');
        sendFrame(*second, 'B');
        std::unique_ptr<RtmpRawClient> late = player();
        late->command(8, 2, "play", 3, {RtmpRawClient::amfString("stream")});
        EXPECT_TRUE(receivesFrame(*late, 'A'));
        std::unique_ptr<RtmpRawClient> lateSecond = player();
        lateSecond->command(8, 2, "play", 3, {RtmpRawClient::amfString("second")});
        EXPECT_TRUE(receivesFrame(*lateSecond, 'B'));
    }
}

// Message stream ids come from the client: only ids from 1 to the bound are played or published on
// after createStream; any other never becomes a chunk stream id.
TEST_F(RtmpSessionTest, StreamIdsOutsideTheBoundAreRefused) {
    start();
    std::unique_ptr<RtmpRawClient> first = connected(false);
    ASSERT_EQ("NetStream.Publish.Start", param(publish(*first, "stream").get(), "code"));
    sendFrame(*first, 'A');

    for (uint32_t streamId : {0u, 9u, 0x5E000001u, 0xA2000002u}) {
        SCOPED_TRACE(streamId);
        std::unique_ptr<RtmpRawClient> viewer = player();
        viewer->command(8, streamId, "play", 3, {RtmpRawClient::amfString("stream")});
        std::unique_ptr<Packet> reply = viewer->nextCommand(kWaitMs);
        ASSERT_EQ("_error", commandName(reply.get()));
        EXPECT_EQ(static_cast<int>(streamId), reply->getHeader()->streamId);
        EXPECT_EQ(0u, playersOf("stream"));

        std::unique_ptr<RtmpRawClient> encoder = connected(false);
        encoder->command(3, 0, "createStream", 2);
        ASSERT_EQ("_result", commandName(encoder->nextCommand(kWaitMs).get()));
        encoder->command(8, streamId, "publish", 3, {RtmpRawClient::amfString("second")});
        EXPECT_EQ(nullptr, encoder->nextCommand(300)) << "a publish on a stream id outside the bound is ignored";
        EXPECT_EQ(nullptr, playRegistry().holdStream("live", "second").get());
    }
    // Before createStream even stream 2 is not the client's.
    std::unique_ptr<RtmpRawClient> early = connected(true);
    early->command(8, 2, "play", 3, {RtmpRawClient::amfString("stream")});
    EXPECT_EQ("_error", commandName(early->nextCommand(kWaitMs).get()));
    // The publisher is unaffected throughout.
    std::unique_ptr<RtmpRawClient> viewer = player();
    viewer->command(8, 2, "play", 3, {RtmpRawClient::amfString("stream")});
    EXPECT_TRUE(receivesFrame(*viewer, 'A'));
}

// nginx's RTMP relay plays and publishes on message stream 1 whatever createStream answered: any id up
// to the bound is played and published on, and answered on that id; a connection keeps one stream, so
// a play on another id while it plays is refused and the first play goes on.
TEST_F(RtmpSessionTest, PlayAndPublishOnAnyIdWithinTheBoundAreAnsweredOnThatId) {
    start();
    std::unique_ptr<RtmpRawClient> encoder = connected(false);
    encoder->command(3, 0, "createStream", 2);
    ASSERT_EQ("_result", commandName(encoder->nextCommand(kWaitMs).get()));
    encoder->command(8, 1, "publish", 3, {RtmpRawClient::amfString("stream"), RtmpRawClient::amfString("live")});
    std::unique_ptr<Packet> started = encoder->nextCommand(kWaitMs);
    ASSERT_EQ("NetStream.Publish.Start", param(started.get(), "code"));
    EXPECT_EQ(1, started->getHeader()->streamId);
    auto sendTagged = [&](uint8_t tag) { encoder->sendMessage(6, 9, 1, {0x17, 0x01, 0, 0, 0, tag}); };
    sendTagged('A');

    // The stream id of the first video message tagged `tag`, or -1.
    auto videoStreamId = [&](RtmpRawClient& client, uint8_t tag) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::unique_ptr<Packet> packet = client.nextPacket(100);
            if (!packet || packet->getHeader()->dataType != 9) continue;
            IoBuffer* payload = static_cast<VideoMessage*>(packet->getMessage())->getData();
            if (payload->array()[payload->limit() - 1] == tag) return packet->getHeader()->streamId;
        }
        return -1;
    };
    for (int streamId : {1, 2, 5, RTMPConnection::kMaxStreamId}) {
        SCOPED_TRACE(streamId);
        std::unique_ptr<RtmpRawClient> viewer = player();
        viewer->command(8, static_cast<uint32_t>(streamId), "play", 3, {RtmpRawClient::amfString("stream")});
        sendTagged('A');
        EXPECT_EQ(streamId, videoStreamId(*viewer, 'A'));
        const uint32_t otherId = streamId == 1 ? 2 : 1;
        viewer->command(8, otherId, "play", 4, {RtmpRawClient::amfString("stream")});
        // The answer to this play is the first command on its stream id (the first play's own come on
        // the first id).
        std::unique_ptr<Packet> refused;
        do {
            refused = viewer->nextCommand(kWaitMs);
        } while (refused && refused->getHeader()->streamId != static_cast<int>(otherId));
        ASSERT_EQ("_error", commandName(refused.get()));
        sendTagged('B');
        EXPECT_EQ(streamId, videoStreamId(*viewer, 'B')) << "the first play goes on, on its own id";
        EXPECT_EQ(1u, playersOf("stream"));
        viewer.reset();
        ASSERT_TRUE(testsupport::eventually([&] { return playersOf("stream") == 0; }));
    }
}

}  // namespace

// A publisher's statistics record is refreshed while it publishes, as a player's is, so it stays listed
// past the two minutes after which an untouched record is dropped.
TEST_F(RtmpSessionTest, APublisherStaysInTheStatisticsWhilePublishing) {
    platform::ManualClock clock;
    clock.advanceMs(platform::nowMs() - clock.monotonicMs());  // no jump back for what already runs
    platform::ScopedClockOverride useClock(clock);
    start();
    std::unique_ptr<RtmpRawClient> encoder = connected(false);
    ASSERT_EQ("NetStream.Publish.Start", param(publish(*encoder, "stream").get(), "code"));
    StatisticManager& statistics = StatisticManager::getInstance();
    ASSERT_EQ(statistics.getUserInfos("live", "stream").size(), 1u);
    const std::string id = statistics.getUserInfos("live", "stream")[0].getId();
    // Three minutes of a frame a second, in steps the idle sweep of the network library never notices.
    for (int second = 0; second < 180; ++second) {
        clock.advanceMs(1000);
        sendFrame(*encoder, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        statistics.sweepExpired();
    }
    const std::vector<ClientUserInfo> listed = statistics.getUserInfos("live", "stream");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].getId(), id);
    EXPECT_EQ(listed[0].type, 1);
    // Once it stops, its record goes with its connection.
    encoder.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return statistics.getUserInfos("live", "stream").empty(); }));
}

namespace {

// Records what a published stream asks of the output factory.
class RecordingOutputFactory : public IStreamOutputFactory {
public:
    class Engine : public ITsEngine {
    public:
        Engine(RecordingOutputFactory& factory, std::string stream) : factory_(factory), stream_(std::move(stream)) {}
        void addUdpClient(const std::string& target) override { factory_.add("udp " + stream_ + " " + target); }
        void addHlsClient(const std::string& path) override { factory_.add("hls " + stream_ + " " + path); }
        void removeAllUdpClients() override {}
        void removeAllHlsClients() override {}
        void addHttpClient(TsClient*) override {}
        void removeHttpClient(TsClient*) override {}
        int udpClientCount() override { return 1; }
        int hlsClientCount() override { return 1; }
        int getClientCount() override { return 2; }

    private:
        RecordingOutputFactory& factory_;
        std::string stream_;
    };
    IPushEngine* createPushEngine(ClientBroadcastStream& source, const std::string& url) override {
        add("push " + source.getName() + " " + url);
        return nullptr;
    }
    ClientBroadcastStream* createOutputStream(const StreamOutputEntry& entry) override {
        add("output " + entry.profileName + (entry.settingsJson.find("\"name\":\"720p\"") != std::string::npos ? " json" : ""));
        return new ClientBroadcastStream();
    }
    ITsEngine* createTsEngine(ClientBroadcastStream& source) override { return new Engine(*this, source.getName()); }
    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST_F(RtmpSessionTest, APublishedChannelGetsItsForwardUrlsTsAndHlsOutputsAndTranscodedOutputs) {
    RecordingOutputFactory factory;
    StreamServices previous = streamServices();
    StreamServices services = previous;
    services.outputFactory = &factory;
    installStreamServices(services);
    start();
    std::unique_ptr<RtmpRawClient> encoder = connected(false);
    EXPECT_EQ("NetStream.Publish.Start", param(publish(*encoder, "outputs").get(), "code"));
    const std::vector<std::string> expected = {"push outputs rtmp://a/live/x", "hls outputs live/outputs",
                                               "udp outputs 239.0.0.1:1234", "output 720p json",
                                               "hls outputs/720p live/outputs/720p"};
    EXPECT_EQ(factory.calls(), expected);
    encoder->command(8, 2, "closeStream", 4);
    EXPECT_TRUE(encoder->waitForClose(kWaitMs));
    installStreamServices(previous);
}

}  // namespace

namespace {

// A VOD application "vod" in the program folder's data/vod, with no sign-on.
class OneVodApplication : public VodCatalog, public IPlayVodApplications {
public:
    explicit OneVodApplication(std::string root) : m_root(std::move(root)) {}
    std::vector<Application> applications() const override { return {{"vod", ""}}; }
    bool supportsEnding(std::string_view ending) const override { return ending == ".flv" || ending == ".mp4"; }
    std::string rootFolder() const override { return m_root; }
    bool findApplication(const std::string& app, PlayVodApplication*) override { return app == "vod"; }

private:
    std::string m_root;
};

}  // namespace

// A player connected to a sub-folder of an application ("vod/sub") that plays a missing file and then
// one that is there: every play looks in the folder it connected to, while its statistics record names
// the application as before.
TEST_F(RtmpSessionTest, EveryPlayOfAConnectionLooksInTheApplicationFolderItConnectedTo) {
    ::mkdir(folder.file("data").c_str(), 0755);
    ::mkdir(folder.file("data/vod").c_str(), 0755);
    ::mkdir(folder.file("data/vod/sub").c_str(), 0755);
    testsupport::writeWholeFile(folder.file("data/vod/sub/b.mp4"), "not played: the file only has to be there");
    OneVodApplication vod(folder.path());
    setVodCatalog(&vod);
    const PlayServices previous = playServices();
    PlayServices services = previous;
    services.vodApplications = &vod;
    installPlayServices(services);
    start();
    std::unique_ptr<RtmpRawClient> viewer = connected(true, "vod/sub");
    viewer->command(3, 0, "createStream", 2);
    EXPECT_EQ("_result", commandName(viewer->nextCommand(kWaitMs).get()));
    struct Play {
        const char* file;
        const char* reply;
    };
    double transaction = 3;
    for (const Play& play : {Play{"a.mp4", "_error"}, Play{"b.mp4", "_result"}, Play{"b.mp4", "_result"}}) {
        SCOPED_TRACE(play.file);
        viewer->command(8, 2, "play", transaction, {RtmpRawClient::amfString(play.file)});
        EXPECT_EQ(nextReply(*viewer), std::make_pair(std::string(play.reply), transaction));
        ++transaction;
    }
    std::vector<ClientUserInfo> records = StatisticManager::getInstance().getUserInfos("vod", "");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 0);
    viewer.reset();
    ASSERT_TRUE(testsupport::eventually([] { return StatisticManager::getInstance().getUserInfos("vod", "").empty(); }));
    installPlayServices(previous);
    setVodCatalog(nullptr);
}

// A play answered later (its token checked by the sign-on service, its stream made on demand) keeps
// the connection's commands in order: a closeStream in the same write is answered after the play, and
// nothing of the play outlives the close.
TEST_F(RtmpSessionTest, CommandsAfterAPlayThatWaitsForItsAnswerAreHandledAfterIt) {
    testsupport::AnsweringHttpServer signOn("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    settings.ssoUrl = signOn.url("/check");
    settings.ssoHeaderName = "X-Token";
    HeldOnDemandStreams onDemand;
    makeOnDemandBy(onDemand);
    start();
    std::unique_ptr<RtmpRawClient> encoder = connected(false);
    ASSERT_EQ("NetStream.Publish.Start", param(publish(*encoder, "guarded").get(), "code"));
    sendFrame(*encoder, 'G');
    struct Case {
        const char* what;
        const char* name;
        bool madeOnDemand;
        const char* playReply;
    };
    for (const Case& c : {Case{"sign-on", "guarded?token=t", false, "_result"},
                          Case{"on demand", "lazy", true, "_error"}}) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<RtmpRawClient> viewer = player();
        viewer->cork();
        viewer->command(8, 2, "play", 4, {RtmpRawClient::amfString(c.name)});
        viewer->command(8, 2, "closeStream", 5);
        viewer->flush();
        if (c.madeOnDemand) {
            ASSERT_TRUE(testsupport::eventually([&] { return onDemand.creations() == 1; }));
            onDemand.end(false);
        }
        EXPECT_EQ(nextReply(*viewer), std::make_pair(std::string(c.playReply), 4.0));
        EXPECT_EQ(nextReply(*viewer), std::make_pair(std::string("_result"), 5.0));
        EXPECT_EQ(playersOf("guarded"), 0u) << "the close came after the play and ended it";
    }
}

// While a play waits for its stream, what the connection sends is held as received bytes up to a bound,
// and then the connection is not read: a client that goes on sending finds no room. Once the play is
// answered, what it sent meanwhile is handled in order and the connection is read again.
TEST_F(RtmpSessionTest, WhileAPlayWaitsItsConnectionIsReadNoFurtherThanTheHeldInputBound) {
    settings.receiveBufferSize = 65536;
    HeldOnDemandStreams onDemand;
    makeOnDemandBy(onDemand);
    start();
    RtmpRawClient viewer(port, 0, 16384);
    ASSERT_TRUE(viewer.handshake());
    viewer.connectApp("live", true);
    viewer.command(3, 0, "createStream", 2);
    viewer.command(8, 2, "play", 3, {RtmpRawClient::amfString("lazy")});
    viewer.sendMessage(2, 3, 0, {0, 0, 0x10, 0});  // an acknowledgement; then 5 bytes each (format 3)
    RtmpRawClient::Bytes acknowledgements;
    for (int i = 0; i < 13107; ++i) acknowledgements.insert(acknowledgements.end(), {0xC2, 0, 0, 0x20, 0});
    size_t sent = 0;
    int quiet = 0;
    testsupport::eventually([&] {
        const size_t at = sent % acknowledgements.size();
        const size_t more = viewer.sendWithoutWaiting(
            RtmpRawClient::Bytes(acknowledgements.begin() + static_cast<long>(at), acknowledgements.end()));
        sent += more;
        quiet = more == 0 ? quiet + 1 : 0;
        return sent >= (32u << 20) || quiet >= 100;
    });
    EXPECT_LT(sent, 1u << 20) << "the server read on while the play waited";

    ASSERT_TRUE(testsupport::eventually([&] { return onDemand.creations() == 1; }));
    onDemand.end(false);
    // The last acknowledgement whole, then a command behind them all.
    viewer.sendRaw(RtmpRawClient::Bytes(acknowledgements.begin() + static_cast<long>(sent % 5 ? sent % 5 : 5),
                                        acknowledgements.begin() + 5));
    viewer.command(8, 2, "closeStream", 5);
    EXPECT_EQ(nextReply(viewer), std::make_pair(std::string("_result"), 1.0));
    EXPECT_EQ(nextReply(viewer), std::make_pair(std::string("_result"), 2.0));
    EXPECT_EQ(nextReply(viewer), std::make_pair(std::string("_error"), 3.0));
    EXPECT_EQ(nextReply(viewer), std::make_pair(std::string("_result"), 5.0));
}

// The RTMP handler of a port whose test acts on the server's side of its sessions.
class SessionKeepingRtmpHandler : public RTMPIoHandler {
public:
    void sessionCreated(IoSession* session) override {
        RTMPIoHandler::sessionCreated(session);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.emplace_back(session);
    }
    std::vector<SessionRef> sessions() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sessions;
    }

private:
    std::mutex m_mutex;
    std::vector<SessionRef> m_sessions;  // m_mutex
};

// A play whose engine is closed while it waits for its stream (the server's stop closes a player's
// engine without a word from its client, whose later commands are held) is not answered, and once its
// stream's creation has ended the connection goes on: what its client sent after the play is handled in
// order.
TEST_F(RtmpSessionTest, AConnectionWhosePlayEndedWhileItWaitedForItsStreamGoesOnWithItsLaterCommands) {
    HeldOnDemandStreams onDemand;
    makeOnDemandBy(onDemand);
    start();
    std::unique_ptr<RtmpRawClient> encoder = connected(false);
    ASSERT_EQ("NetStream.Publish.Start", param(publish(*encoder, "stream").get(), "code"));
    sendFrame(*encoder, 'A');
    // The player comes through a port of the test's own, so that the test reaches its session.
    MemoryBudget budget(int64_t{64} << 20, rtmpInputShare(int64_t{64} << 20), RtmpProtocolDecoder::kUnbudgetedBytes);
    RtmpProtocolDecoder decoder;
    RtmpProtocolEncoder encoding;
    SessionKeepingRtmpHandler handler;
    handler.setInputBudget(&budget);
    handler.setDecoder(&decoder);
    handler.setEncoder(&encoding);
    NioSocketAcceptor acceptor;
    acceptor.handler = &handler;
    applyStreamingPortSettings(acceptor, settings);
    port = testsupport::freeTcpPort();
    ASSERT_TRUE(acceptor.bind(port));

    for (const bool created : {true, false}) {
        SCOPED_TRACE(created ? "made" : "none made");
        std::unique_ptr<RtmpRawClient> viewer = player();
        viewer->cork();
        viewer->command(8, 2, "play", 4, {RtmpRawClient::amfString("lazy")});
        viewer->command(8, 2, "closeStream", 5);
        viewer->command(8, 2, "play", 6, {RtmpRawClient::amfString("stream")});
        viewer->flush();
        ASSERT_TRUE(testsupport::eventually([&] { return onDemand.creations() == (created ? 1u : 2u); }));
        handler.endPlayAtStop(handler.sessions().back().get());
        onDemand.end(created);
        EXPECT_EQ(nextReply(*viewer), std::make_pair(std::string("_result"), 5.0)) << "nothing answers the ended play";
        EXPECT_EQ(nextReply(*viewer), std::make_pair(std::string("_result"), 6.0));
        sendFrame(*encoder, 'B');
        EXPECT_TRUE(receivesFrame(*viewer, 'B')) << "the second play plays";
    }
    acceptor.stop();
}

// A connection that plays and then publishes on the same stream id: its play ends first, so that its
// engine leaves the stream it played, and the engine goes once the connection has gone.
TEST_F(RtmpSessionTest, APublishOnAConnectionThatPlaysEndsThePlayFirst) {
    start();
    std::unique_ptr<RtmpRawClient> encoder = connected(false);
    ASSERT_EQ("NetStream.Publish.Start", param(publish(*encoder, "stream").get(), "code"));
    sendFrame(*encoder, 'A');
    std::unique_ptr<RtmpRawClient> client = player();
    client->command(8, 2, "play", 3, {RtmpRawClient::amfString("stream")});
    ASSERT_TRUE(receivesFrame(*client, 'A'));
    ASSERT_EQ(playersOf("stream"), 1u);
    client->command(8, 2, "publish", 4, {RtmpRawClient::amfString("second"), RtmpRawClient::amfString("live")});
    std::unique_ptr<Packet> started;
    do {
        started = client->nextCommand(kWaitMs);
    } while (started && param(started.get(), "code") != "NetStream.Publish.Start");
    ASSERT_TRUE(started);
    EXPECT_EQ(playersOf("stream"), 0u) << "the play ended with the publish";
    client.reset();
    ASSERT_TRUE(testsupport::eventually([] { return playRegistry().holdStream("live", "second").get() == nullptr; }));
    // Freed by its last holder, well before deferred deletion's 30-40 s.
    EXPECT_TRUE(testsupport::eventually([] { return PlayEngine::liveEngines() == 0; }, std::chrono::seconds(20)));
}

namespace {

// The log line of a call of the disk threads on `name` that has not returned.
std::string heldCallLine(const std::string& name) { return "disk-calls: a job on " + name + " has not returned"; }

}  // namespace

// A channel's publish is answered without a look at the disk: while the data folders do not answer, the
// publishes are answered and no folder is made; once they answer, the channel's folder is made on the disk
// threads, and a data folder that a symbolic link leads out of the data root is refused there: nothing is
// made through the link, and that publication ends.
TEST_F(RtmpSessionTest, AChannelPublishMakesNoFolderAndTheLinkIsRefusedOnTheDiskThreads) {
    testsupport::TempFolder outside;
    ASSERT_EQ(::mkdir(folder.file("data").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), folder.file("data/linked").c_str()), 0);
    std::optional<testsupport::StalledDiskWriters> disk(std::in_place, folder.file("data/"));
    start();
    std::vector<std::unique_ptr<RtmpRawClient>> encoders;
    for (const char* app : {"live", "linked"}) {
        SCOPED_TRACE(app);
        encoders.push_back(connected(false, app));
        const char* name = std::string(app) == "live" ? "stream" : "cam";
        EXPECT_EQ("NetStream.Publish.Start", param(publish(*encoders.back(), name).get(), "code"));
    }
    struct stat info {};
    EXPECT_NE(::stat(folder.file("data/live").c_str(), &info), 0) << "the publish made its folder";
    disk.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return ::stat(folder.file("data/live/stream").c_str(), &info) == 0; }))
        << "the disk threads made the channel's folder";
    EXPECT_TRUE(encoders[1]->waitForClose(kWaitMs)) << "the publication through the link went on";
    EXPECT_NE(::stat(outside.file("cam").c_str(), &info), 0) << "a folder was made outside the data root";
    encoders[0]->command(8, 2, "closeStream", 4);
    EXPECT_TRUE(encoders[0]->waitForClose(kWaitMs));
}

// In folder mode, whether the application's folder is there is asked on the disk threads: a publish
// whose folder does not answer waits, holding its later commands, while another application's publish
// is answered; once the disk answers it starts, and its later commands are answered after it. A
// publish to an application without a folder is refused as before.
TEST_F(RtmpSessionTest, AFolderModePublishWaitsForItsFolderAndHoldsUpNoOtherPublish) {
    settings.folder_type = true;
    for (const char* app : {"application", "application/held", "application/free"}) {
        ASSERT_EQ(::mkdir(folder.file(app).c_str(), 0755), 0) << app;
    }
    testsupport::LogCapture log;
    std::optional<testsupport::StalledDiskWriters> disk(std::in_place, folder.file("application/held"));
    start();
    std::unique_ptr<RtmpRawClient> waiting = connected(false, "held");
    waiting->command(3, 0, "createStream", 2);
    ASSERT_EQ("_result", commandName(waiting->nextCommand(kWaitMs).get()));
    waiting->command(8, 2, "publish", 3, {RtmpRawClient::amfString("cam"), RtmpRawClient::amfString("live")});
    waiting->command(3, 0, "createStream", 4);
    ASSERT_TRUE(testsupport::eventually([&] { return log.contains(heldCallLine(folder.file("application/held"))); }))
        << log.text();

    std::unique_ptr<RtmpRawClient> other = connected(false, "free");
    EXPECT_EQ("NetStream.Publish.Start", param(publish(*other, "cam").get(), "code"));
    EXPECT_EQ(waiting->nextCommand(200), nullptr) << "answered before its folder was found";

    disk.reset();
    std::unique_ptr<Packet> started = waiting->nextCommand(kWaitMs);
    EXPECT_EQ("NetStream.Publish.Start", param(started.get(), "code"));
    EXPECT_EQ(nextReply(*waiting), std::make_pair(std::string("_result"), 4.0)) << "the held command after it";
    EXPECT_TRUE(playRegistry().holdStream("held", "cam") != nullptr);

    std::unique_ptr<RtmpRawClient> missing = connected(false, "missing");
    std::unique_ptr<Packet> refused = publish(*missing, "cam");
    EXPECT_EQ("NetStream.Failed", param(refused.get(), "code"));
    EXPECT_EQ("The live channel doesn't exist.", param(refused.get(), "description"));
}

// A play in a VOD application looks for its file on the disk threads, as a call named by the file its name
// gives: while the application's folder does not answer, the play waits, and a live play on another
// connection is answered meanwhile.
TEST_F(RtmpSessionTest, AVodPlayWaitsForItsFolderWhileALivePlayIsAnswered) {
    ::mkdir(folder.file("data").c_str(), 0755);
    ::mkdir(folder.file("data/vod").c_str(), 0755);
    testsupport::writeWholeFile(folder.file("data/vod/b.mp4"), "not played: the file only has to be there");
    OneVodApplication vod(folder.path());
    setVodCatalog(&vod);
    const PlayServices previous = playServices();
    PlayServices services = previous;
    services.vodApplications = &vod;
    installPlayServices(services);
    testsupport::LogCapture log;
    std::optional<testsupport::StalledDiskWriters> disk(std::in_place, folder.file("data/vod"));
    start();
    std::unique_ptr<RtmpRawClient> encoder = connected(false);
    ASSERT_EQ("NetStream.Publish.Start", param(publish(*encoder, "stream").get(), "code"));

    std::unique_ptr<RtmpRawClient> viewer = connected(true, "vod");
    viewer->command(3, 0, "createStream", 2);
    ASSERT_EQ("_result", commandName(viewer->nextCommand(kWaitMs).get()));
    viewer->command(8, 2, "play", 3, {RtmpRawClient::amfString("b.mp4")});
    ASSERT_TRUE(testsupport::eventually([&] { return log.contains(heldCallLine(folder.file("data/vod/b.mp4"))); }))
        << log.text();

    std::unique_ptr<RtmpRawClient> live = player();
    live->command(8, 2, "play", 3, {RtmpRawClient::amfString("stream")});
    EXPECT_EQ(nextReply(*live), std::make_pair(std::string("_result"), 3.0));
    sendFrame(*encoder, 'L');
    EXPECT_TRUE(receivesFrame(*live, 'L'));
    EXPECT_EQ(viewer->nextCommand(200), nullptr) << "answered before its file was looked for";

    disk.reset();
    EXPECT_EQ(nextReply(*viewer), std::make_pair(std::string("_result"), 3.0));
    viewer.reset();
    installPlayServices(previous);
    setVodCatalog(nullptr);
}
