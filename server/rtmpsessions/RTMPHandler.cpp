/*
 * Turns each decoded RTMP message into work on its RTMPConnection. messageReceived dispatches by
 * message type to ping handling, media forwarding, data notifications or invoke. invoke sends a
 * command to connect while the connection is not yet connected, and to connectedCommand
 * afterwards. When the handler returns true, reply answers on the request's message stream and
 * transaction id. A rejected connect is also followed by a "close" command, and a play that Play
 * defers is answered later from a callback that replies and then releases the connection's held
 * input.
 */
#include "server/rtmpsessions/RTMPHandler.h"

#include "common/Log.h"
#include "media/AggregateMessage.h"
#include "media/BooleanObject.h"
#include "media/ControlMessages.h"
#include "media/IntegerObject.h"
#include "media/MediaMessages.h"
#include "media/MessageTypes.h"
#include "media/Status.h"
#include "media/StatusObject.h"
#include "media/Stream.h"
#include "media/StringMapObject.h"
#include "media/StringObject.h"
#include "netlib/IoSession.h"
#include "platform/Clock.h"
#include "rtmp/Channel.h"
#include "rtmp/Header.h"
#include "rtmp/InvokeMessage.h"
#include "rtmp/Packet.h"
#include "rtmp/RtmpContext.h"
#include "server/rtmpsessions/RTMPConnection.h"
#include "server/rtmpsessions/RtmpEncoderLogin.h"
#include "server/config/ServerStartupInfo.h"
#include "streams/ClientBroadcastStream.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

// The string value of a command-object member, or "" when absent or not a string.
std::string stringMember(PropertyMap& params, const char* name) {
    auto found = params.find(name);
    const auto* text = found != params.end() ? dynamic_cast<const StringObject*>(found->second.get()) : nullptr;
    return text != nullptr ? text->getValue() : "";
}

// Whether the command has an argument at `index` and it is a value of type T.
template <class T>
bool argumentIs(const std::vector<CustomSerializable*>& arguments, size_t index) {
    // The size test comes first, so an index past the end is never read and simply counts as a
    // mismatch.
    return arguments.size() > index && dynamic_cast<const T*>(arguments[index]) != nullptr;
}

}  // namespace

RTMPHandler::RTMPHandler() {
    // The table must hold this code, since the pointer is used unchecked; the entry is copied so
    // that the added properties stay off the shared table.
    StatusObject* success = m_statusObjects.getStatusObject("NetConnection.Connect.Success");
    m_connectSuccess.reset(new StatusObject(success->getCode(), success->getLevel(), success->getDescription()));
    m_connectSuccess->setStringProperty("fmsVer", "ZLK/0,1,0,0");
    m_connectSuccess->setNumberProperty("capabilities", 31);
}

RTMPHandler::~RTMPHandler() = default;

StatusObject* RTMPHandler::getStatusObject(const std::string& code) const { return m_statusObjects.getStatusObject(code); }

void RTMPHandler::messageReceived(RTMPConnection* connection, RtmpContext* context, Packet* packet) {
    if (connection == nullptr || context == nullptr || packet == nullptr) return;
    Header* header = packet->getHeader();
    BaseMessage* message = packet->getMessage();
    if (header == nullptr || message == nullptr) return;
    // Recorded for every packet, including the types below that are ignored.
    context->lastStreamId = header->streamId;
    connection->updateBytesRead();
    switch (header->dataType) {
    case MessageType::kChunkSize:  // the decoder has applied it
    case MessageType::kAcknowledgement:  // nothing to do
        break;
    case MessageType::kUserControl:
        onPing(connection, static_cast<PingMessage*>(message));
        break;
    case MessageType::kAudio:
    case MessageType::kVideo:
        onStreamData(connection, header, message);
        break;
    case MessageType::kAmf3Command:
    case MessageType::kCommand:
        // The channel is looked up by the chunk stream id; if none exists, invoke drops the
        // command without a reply.
        invoke(connection, connection->getChannel(header->channelId), header, static_cast<InvokeMessage*>(message),
               context);
        break;
    case MessageType::kData:
        onNotify(connection, message);
        break;
    case MessageType::kAggregate: {
        std::vector<BaseMessage*> parts;
        // Every part shares the aggregate's header and is deleted right after onStreamData
        // returns, so what it reaches has the part only for the call.
        static_cast<AggregateMessage*>(message)->getMessages(parts);
        for (BaseMessage* part : parts) {
            onStreamData(connection, header, part);
            delete part;
        }
        break;
    }
    default:
        break;
    }
}

void RTMPHandler::onPing(RTMPConnection* connection, PingMessage* ping) {
    // User control event 6 is a ping request; the answer (event 7) carries the server's
    // millisecond clock cut to int, not a value taken from the request.
    if (ping->getEventType() == 6) {
        auto* pong = new PingMessage();
        pong->setEventType(7);
        pong->setValue1(static_cast<int>(platform::nowMs()));
        connection->writeControl(pong);
    } else if (ping->getEventType() == 7) {
        connection->PingReceived(ping);
    }
}

void RTMPHandler::onNotify(RTMPConnection* connection, BaseMessage* message) {
    Stream* stream = connection->getStream();
    if (stream == nullptr) return;
    // Sample-access data is answered with user control event 3 for the connection's stream and 100
    // ms, and is not forwarded.
    if (message->kind() == MessageKind::kSampleAccess) {
        auto* control = new PingMessage();
        control->setEventType(3);
        control->setValue1(stream->getStreamId());
        control->setValue2(100);
        connection->writeControl(control);
    } else if (ClientBroadcastStream* broadcast = connection->getBroadcastStream()) {
        connection->touchPublisher();
        broadcast->pushMessage(message);
    }
}

void RTMPHandler::onStreamData(RTMPConnection* connection, Header*, BaseMessage* message) {
    Stream* stream = connection->getStream();
    // The same cleanup is reached from an aggregate part, which is still deleted by the caller
    // afterwards.
    if (stream == nullptr) {
        // Media without a publish: the client is out of step; it has to connect again.
        connection->cleanup();
        return;
    }
    if (ClientBroadcastStream* broadcast = connection->getBroadcastStream()) {
        connection->touchPublisher();
        broadcast->pushMessage(message);
    }
}

void RTMPHandler::connectionClosed(RTMPConnection* connection, RtmpContext* context) {
    // The context is marked closed before the connection ends, so nothing later treats it as live.
    if (context != nullptr) context->state = RtmpContext::kClosed;
    if (connection != nullptr) {
        connection->sessionEnded();
        connection->cleanup();
    }
}

void RTMPHandler::invoke(RTMPConnection* connection, Channel* channel, Header* header, InvokeMessage* invoke,
                         RtmpContext* context) {
    // A command with any of these missing gets no answer at all.
    if (connection == nullptr || channel == nullptr || invoke == nullptr || context == nullptr) return;
    Call* call = invoke->getCall();
    if (call == nullptr) return;
    const std::string action = call->getServiceMethodName();
    IoSession* session = connection->getSession();
    // Every command of every client: the publish and play lines at INFO say what came of them.
    logDebug("client %s sends the RTMP command %s", session ? session->getRemoteIpForLog().c_str() : "",
             action.c_str());
    bool rejected = false;
    // A command other than connect from an unconnected client skips both handlers and still gets a
    // null "_result" through reply below.
    if (!connection->isConnected()) {
        if (action == "connect" && !connect(connection, invoke, call, &rejected)) return;
    } else if (!connectedCommand(connection, invoke, call, header)) {
        return;
    }
    // Without a header the answer goes on message stream 0.
    reply(channel, header ? header->streamId : 0, invoke->getTransactionId(), *call);
    // The error result is sent first, then a "close" command with transaction 0, so the client
    // reads the reason before it is told to close.
    if (rejected) {
        Call close;
        close.setServiceMethodName("close");
        auto* closeInvoke = new InvokeMessage();
        closeInvoke->setTransactionId(0);
        closeInvoke->setCall(close);
        channel->write(closeInvoke);
    }
}

bool RTMPHandler::connect(RTMPConnection* connection, InvokeMessage* invoke, Call* call, bool* rejected) {
    PropertyMap& params = invoke->getParams();
    // A connect without "app" is dropped and gets no reply.
    if (params.find("app") == params.end()) return false;
    std::string app = stringMember(params, "app");
    // A connect lacking "videoCodecs" counts as coming from an encoder.
    const bool encoder = params.find("videoCodecs") == params.end();
    const std::string user = startupInfo ? startupInfo->getSecurityUser() : std::string();
    const std::string password = startupInfo ? startupInfo->getSecurityPassword() : std::string();
    const bool loginRequired = startupInfo != nullptr && startupInfo->rtmp_auth_enable;

    RtmpEncoderLogin::Outcome outcome = RtmpEncoderLogin::Outcome::kAccepted;
    RtmpEncoderLogin::Query query;
    std::string opaque;
    // Given "live?q", the app becomes "live" and "q" is parsed as the login query; the login is
    // checked only when the server requires it. Without '?', an encoder is marked as needing a
    // login and any other client stays accepted.
    const size_t question = app.find('?');
    if (question != std::string::npos) {
        query = RtmpEncoderLogin::parseQuery(app.substr(question + 1));
        app.erase(question);
        if (loginRequired) outcome = RtmpEncoderLogin::getInstance().check(query, user, password, &opaque);
    } else if (encoder) {
        outcome = RtmpEncoderLogin::Outcome::kNeedAuth;
    }
    IoSession* session = connection->getSession();
    logDebug("client %s connects to the application %s", session ? session->getRemoteIpForLog().c_str() : "",
             app.c_str());
    connection->setAppName(app);

    // With login disabled, every outcome is accepted, including an encoder's kNeedAuth. The
    // connection counts as logged in only when login was required, a query was given and the check
    // accepted it.
    if (outcome == RtmpEncoderLogin::Outcome::kAccepted || !loginRequired) {
        connection->setLoggedIn(loginRequired && question != std::string::npos);
        connection->sendBandwidth();
        auto found = params.find("objectEncoding");
        const auto* encoding =
            found != params.end() ? dynamic_cast<const IntegerObject*>(found->second.get()) : nullptr;
        // Only an IntegerObject equal to 3 selects the AMF3 form, a fresh map with objectEncoding
        // 3; any other encoding gets the shared success object.
        const bool amf3 = encoding != nullptr && encoding->getNumber() == 3;
        if (amf3) {
            auto* result = new StringMapObject();
            result->put("code", new StringObject(m_connectSuccess->getCode()));
            result->put("description", new StringObject(m_connectSuccess->getDescription()));
            result->put("level", new StringObject(m_connectSuccess->getLevel()));
            result->put("objectEncoding", new IntegerObject(3));
            call->setResult(result);
        } else {
            call->setResult(m_connectSuccess.get());
        }
        // Stream Begin (event 0) for stream 0 is written here, before invoke sends the "_result".
        auto* begin = new PingMessage();
        begin->setEventType(0);
        begin->setValue1(0);
        connection->writeControl(begin);
        return true;
    }
    // Returning true lets invoke send this error and then the close command; the description uses
    // the query's user and the opaque value filled in by check.
    StatusObject* rejectedEntry = m_statusObjects.getStatusObject("NetConnection.Connect.Rejected");
    auto* status = new Status(rejectedEntry->getCode());
    status->setLevel(rejectedEntry->getLevel());
    status->setDescription(RtmpEncoderLogin::rejectDescription(outcome, query.user, opaque));
    call->setResult(status);
    call->setStatus(18);
    *rejected = true;
    return true;
}

bool RTMPHandler::connectedCommand(RTMPConnection* connection, InvokeMessage* invoke, Call* call, Header* header) {
    const std::string action = call->getServiceMethodName();
    const std::vector<CustomSerializable*> arguments = call->getArguments();
    if (action == "releaseStream") {
        call->setResult(nullptr);
    } else if (action == "FCUnpublish") {
        connection->unpublish();
    } else if (action == "disconnect") {
        connection->cleanup();
    } else if (action == "createStream") {
        connection->markStreamCreated();
        // Every createStream gets the same fixed stream id.
        call->setResult(new IntegerObject(RTMPConnection::kStreamId));
    } else if (action == "play") {
        // A play without a string name gets no reply.
        if (!argumentIs<StringObject>(arguments, 0)) return false;
        const std::string name = static_cast<StringObject*>(arguments[0])->getValue();
        logDebug(" ACTION_PLAY recv from the decoder the  liveName is %s", name.c_str());
        // The optional start: milliseconds from which a file or time-shift hour plays; -2 and -1 (live).
        const int start =
            argumentIs<IntegerObject>(arguments, 1) ? static_cast<IntegerObject*>(arguments[1])->getValue() : 0;
        // Copied out now, because the callback may run after this header is gone; without a
        // header, chunk stream 3 and message stream 0 are used.
        const int channelId = header ? header->channelId : 3;
        const int streamId = header ? header->streamId : 0;
        const int transactionId = invoke->getTransactionId();
        const PlayStart started = connection->Play(
            name, start, [this, name, channelId, streamId, transactionId](RTMPConnection& played, PlayOutcome outcome) {
                // A withdrawn play ended before its stream came (its engine was closed or replaced): it gets
                // no answer, but what the client sent after it is handled now.
                if (outcome != PlayOutcome::kWithdrawn) {
                    Call answer;
                    answer.setServiceMethodName("play");
                    if (outcome == PlayOutcome::kRefused) refusePlay(answer, name);
                    reply(played.getChannel(channelId), streamId, transactionId, answer);
                }
                // Runs for every outcome, including a withdrawn play that gets no answer.
                played.releaseHeldInput();
            });
        // kRefused is answered at once with the error; any other immediate start gets a null
        // "_result" from reply.
        if (started == PlayStart::kLater) return false;  // answered once it has been checked or its stream made
        if (started == PlayStart::kRefused) refusePlay(*call, name);
    } else if (action == "seek") {
        // With any other count of arguments nothing is done and a null "_result" is sent; a single
        // non-integer argument gets no reply.
        if (arguments.size() == 1) {
            if (!argumentIs<IntegerObject>(arguments, 0)) return false;
            connection->seek(static_cast<IntegerObject*>(arguments[0])->getValue());
            call->setResult(nullptr);
        }
    } else if (action == "pause" || action == "pauseRaw") {
        // The pause length is read only when there are exactly two arguments; pause never gets a
        // reply.
        if (argumentIs<BooleanObject>(arguments, 0)) {
            const int ms = arguments.size() == 2 && argumentIs<IntegerObject>(arguments, 1)
                               ? static_cast<IntegerObject*>(arguments[1])->getValue()
                               : 0;
            connection->pause(static_cast<BooleanObject*>(arguments[0])->getValue(), ms);
        }
        return false;
    } else if (action == "receiveVideo" || action == "receiveAudio") {
        // answered by a repeat
    } else if (action == "publish") {
        if (!argumentIs<StringObject>(arguments, 0)) return false;
        std::string name = static_cast<StringObject*>(arguments[0])->getValue();
        const size_t question = name.find('?');
        // "cam1?x" is published as "cam1".
        if (question != std::string::npos) name.erase(question);
        logDebug("ACTION_PUBLISH recv from encoder the  liveName is %s", name.c_str());
        // The handler-wide mutex is passed so that publishes from all sessions register one at a
        // time; publish gets no reply from here.
        connection->Publish(name, m_publishMutex);
        return false;
    } else if (action == "closeStream") {
        connection->closeStream();
    } else {
        // Unknown commands are answered with a null result.
        call->setResult(nullptr);
    }
    return true;
}

void RTMPHandler::refusePlay(Call& call, const std::string& name) {
    // The reason goes with the error, so that a player stops instead of waiting for the stream.
    auto* status = new Status("NetStream.Play.StreamNotFound");
    status->setLevel("error");
    status->setDescription("The stream " + name + " cannot be played.");
    status->setDetails(name);
    call.setResult(status);
    // The same status value as a rejected connect.
    call.setStatus(18);
}

void RTMPHandler::reply(Channel* channel, int streamId, int transactionId, Call& call) {
    // A command that needs no particular answer gets "_result" rather than an echo of itself: players
    // such as ffmpeg take a "play" (or "publish", "createStream") from the server as a request of their
    // own, answer it and change their state.
    if (call.getStatus() == Call::kStatusPending) call.setResult(nullptr);
    auto* answer = new InvokeMessage();
    // The client's transaction id lets it match the answer to its request.
    answer->setTransactionId(transactionId);
    answer->setCall(call);
    // The answer goes on the request's own message stream (the id the client chose, not one made up from
    // the chunk stream), also when the connection has no stream (a refused play), so that the client
    // stops instead of waiting.
    channel->writeWithStreamId(answer, streamId);
}
