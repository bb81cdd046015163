/*
 * Runs a loopback RTMP server for tests on the real acceptor, decoder and encoder. Each session
 * gets a protocol context, a TestConnection and a handshake object as attributes when it is
 * created. A raw IoBuffer reaching the handler is answered as the client's handshake. Decoded
 * packets split into commands, which get only the replies a client needs, and media, which is
 * counted and relayed to every session that asked to play. mutex_ guards the player list, the
 * command log and the counters; inside the handlers it is taken within the session's handler
 * mutex, and waitForPlayer sleeps on changed_ until play registers a session.
 */
#include "TestRtmpEndpoint.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tests/support/FreePort.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/StatusObject.h"
#include "media/StringObject.h"
#include "media/AggregateMessage.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "media/Status.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "rtmp/Channel.h"
#include "rtmp/ChannelConnection.h"
#include "rtmp/Header.h"
#include "rtmp/InvokeMessage.h"
#include "rtmp/Packet.h"
#include "rtmp/RTMPHandshake.h"
#include "rtmp/RtmpContext.h"

namespace {

constexpr int kStreamId = 1;
constexpr int kCommandChannel = 3;
constexpr int kDataChannel = 4;
constexpr int kVideoChannel = 5;
constexpr int kAudioChannel = 6;

// The session's "rtmp.conn": writes a channel's packets to the session.
class TestConnection : public BaseObject, public ChannelConnection {
public:
    explicit TestConnection(IoSession* session) : session_(session) {}
    const char* getClassName() const override { return "TestConnection"; }
    // Channels below 4 carry stream 0 and all others the single test stream, so channels 4 to 6
    // all map to kStreamId.
    int getStreamIdOfChannel(int channelId) override { return channelId < 4 ? 0 : kStreamId; }
    // Maps channels to streams in groups of five from channel 4: channel 3 gives 0, channels 4 to
    // 8 give 1, and channel 9 gives 2.
    int getStreamIdForChannel(int channelId) override { return channelId <= 3 ? 0 : (channelId - 4) / 5 + 1; }
    void write(Packet* packet) override { session_->write(packet); }

private:
    IoSession* session_;
};

TestConnection* connectionOf(IoSession* session) {
    return static_cast<TestConnection*>(session->getAttribute("rtmp.conn"));
}

// Answers a command on command channel 3 with stream id 0, echoing its transaction id; only the
// connect reply carries the extra server properties.
void reply(IoSession* session, int transactionId, CustomSerializable* result, bool withProperties = false) {
    InvokeMessage* message = new InvokeMessage();
    message->setTransactionId(transactionId);
    if (withProperties) {
        message->getParams()["fmsVer"].reset(new StringObject("FMS/3,0,1,123"));
        message->getParams()["capabilities"].reset(new IntegerObject(31));
    }
    message->getCall()->setResult(result);
    Channel(connectionOf(session), kCommandChannel).writeWithStreamId(message, 0);
}

// Builds a fresh message object for each player from the received message's payload and timestamp,
// choosing the class by data type: 8 becomes audio, 9 video, and anything else, such as 18, a
// notify message.
BaseMessage* copyOf(BaseMessage* message) {
    IoBuffer* payload = dynamic_cast<IStreamData*>(message)->getData();
    BaseMessage* copy = nullptr;
    switch (message->getDataType()) {
        case 8: copy = new AudioMessage(payload->array(), payload->limit()); break;
        case 9: copy = new VideoMessage(payload->array(), payload->limit()); break;
        default: copy = new NotifyMessage(payload->array(), payload->limit()); break;
    }
    copy->setTimestamp(message->getTimestamp());
    return copy;
}

}  // namespace

// The decoder and encoder are installed before the handler is set and the acceptor bound, so the
// first session already decodes RTMP; listening_ records whether binding the chosen port
// succeeded.
TestRtmpEndpoint::TestRtmpEndpoint() {
    setDecoder(&decoder_);
    setEncoder(&encoder_);
    acceptor_.handler = this;
    port_ = testsupport::freeTcpPort();
    listening_ = acceptor_.bind(port_);
}

TestRtmpEndpoint::~TestRtmpEndpoint() {
    // Stopping here, in the destructor body, happens before any member is destroyed, including
    // mutex_ and players_, which the handlers use.
    acceptor_.stop();
}

bool TestRtmpEndpoint::waitForPlayer(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns true at once if a player is already registered, and false if timeoutMs passes with
    // none.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !players_.empty(); });
}

std::vector<std::string> TestRtmpEndpoint::commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

int TestRtmpEndpoint::mediaCount(int dataType) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The mask keeps the index inside the 32 counters; relay counts with the same mask, so data
    // type 9 is read from slot 9.
    return media_[dataType & 31];
}

bool TestRtmpEndpoint::clientDigestsVerified() {
    std::lock_guard<std::mutex> lock(mutex_);
    // False while no handshake has happened, so a test whose client never connected cannot pass.
    return handshakes_ > 0 && verifiedHandshakes_ == handshakes_;
}

void TestRtmpEndpoint::sessionCreated(IoSession* session) {
    std::lock_guard<std::recursive_mutex> sessionLock(session->getHandlerMutex());
    session->setAttribute("protocol_context", new RtmpContext());
    session->setAttribute("rtmp.conn", new TestConnection(session));
    session->setAttribute("rtmp.handshake", new RTMPHandshake());
}

void TestRtmpEndpoint::sessionClosed(IoSession* session) {
    std::lock_guard<std::recursive_mutex> sessionLock(session->getHandlerMutex());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A session found among the players is only removed; any other session, even one that
        // connected but never played, is taken as the publisher.
        auto player = std::find(players_.begin(), players_.end(), session);
        if (player != players_.end()) {
            players_.erase(player);
        } else {
            // The publisher left: its players reach the end of the stream.
            for (IoSession* other : players_) other->close();
        }
    }
    // Deletes what sessionCreated attached, plus any object held under "buffer", then removes all
    // four names.
    delete static_cast<RtmpContext*>(session->getAttribute("protocol_context"));
    delete static_cast<TestConnection*>(session->getAttribute("rtmp.conn"));
    delete static_cast<RTMPHandshake*>(session->getAttribute("rtmp.handshake"));
    delete session->getAttribute("buffer");
    for (const char* name : {"protocol_context", "rtmp.conn", "rtmp.handshake", "buffer"}) session->removeAttribute(name);
}

void TestRtmpEndpoint::messageReceived(IoSession* session, BaseObject* message) {
    std::lock_guard<std::recursive_mutex> sessionLock(session->getHandlerMutex());
    // A session already torn down by sessionClosed has no context, so anything arriving afterwards
    // is ignored.
    if (!session->getAttribute("protocol_context")) return;
    // A raw IoBuffer is taken as the client's handshake, and anything else as a decoded Packet.
    if (std::strcmp(message->getClassName(), "IoBuffer") == 0) {
        answerHandshake(session, static_cast<IoBuffer*>(message));
    } else {
        handlePacket(session, static_cast<Packet*>(message));
    }
}

void TestRtmpEndpoint::answerHandshake(IoSession* session, IoBuffer* c1) {
    auto* handshake = static_cast<RTMPHandshake*>(session->getAttribute("rtmp.handshake"));
    // The handshake object is deleted after its first answer, so any later IoBuffer returns here.
    if (!handshake) return;
    // Every C1 is counted, verified or not, so clientDigestsVerified needs each one to verify.
    bool verified = handshake->validateClient(c1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++handshakes_;
        verifiedHandshakes_ += verified ? 1 : 0;
    }
    IoBuffer* response = handshake->generateResponse(c1);
    session->removeAttribute("rtmp.handshake");
    delete handshake;
    // Without a response, the session is closed; the handshake object has already been freed.
    if (response == nullptr) {
        session->close();
        return;
    }
    auto* context = static_cast<RtmpContext*>(session->getAttribute("protocol_context"));
    context->storeHandshakeBytes(response, 9, 1528);
    session->write(response);
}

void TestRtmpEndpoint::handlePacket(IoSession* session, Packet* packet) {
    // Types 17 and 20 go to the command handler, while 8, 9 and 18 are relayed; all other types
    // are dropped.
    switch (packet->getHeader()->dataType) {
        case 17:
        case 20: handleCommand(session, packet); break;
        case 8:
        case 9:
        case 18: relay(packet); break;
        default: break;
    }
}

void TestRtmpEndpoint::handleCommand(IoSession* session, Packet* packet) {
    auto* command = static_cast<InvokeMessage*>(packet->getMessage());
    std::string name = command->getCall()->getServiceMethodName();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every command is logged before dispatch, including ones that get no handling below.
        commands_.push_back(name);
    }
    TestConnection* connection = connectionOf(session);
    Channel control(connection, 2);
    // connect gets both bandwidth messages on control channel 2 before its result, which carries
    // the success status and the extra properties.
    if (name == "connect") {
        control.write(new ServerBWMessage(2500000));
        control.write(new ClientBWMessage(2500000, 2));
        Status* status = new Status("NetConnection.Connect.Success");
        status->setDescription("Connection succeeded.");
        reply(session, command->getTransactionId(), status, true);
    } else if (name == "createStream") {
        // The client learns kStreamId, the only stream this endpoint serves.
        reply(session, command->getTransactionId(), new IntegerObject(kStreamId));
    } else if (name == "publish") {
        Status started("NetStream.Publish.Start");
        Channel(connection, kDataChannel).sendStatus(started);
    } else if (name == "play") {
        // Play sends a ping of event type 0 with kStreamId, then Play.Start, and only then
        // registers the session, so relay sends it media only after those messages.
        PingMessage* streamBegin = new PingMessage();
        streamBegin->setEventType(0);
        streamBegin->setValue1(kStreamId);
        control.write(streamBegin);
        Status started("NetStream.Play.Start");
        Channel(connection, kDataChannel).sendStatus(started);
        // The lock is held to the end of the branch; waitForPlayer wakes on the notify.
        std::lock_guard<std::mutex> lock(mutex_);
        players_.push_back(session);
        changed_.notify_all();
    }
}

void TestRtmpEndpoint::relay(Packet* packet) {
    BaseMessage* message = packet->getMessage();
    std::lock_guard<std::mutex> lock(mutex_);
    // Media is counted before relaying, so a publisher's media counts even when no player is
    // listening.
    ++media_[message->getDataType() & 31];
    // Audio goes out on channel 6, video on channel 5 and everything else on data channel 4, each
    // stamped with kStreamId.
    int channel = message->getDataType() == 8 ? kAudioChannel : message->getDataType() == 9 ? kVideoChannel : kDataChannel;
    for (IoSession* player : players_) {
        Channel(connectionOf(player), channel).writeWithStreamId(copyOf(message), kStreamId);
    }
}
