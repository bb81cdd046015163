/*
 * Checks RTMP command messages against AMF0 bodies built by hand. The helpers at the top write
 * strings, numbers and object properties as bytes; decoded feeds such a body to a fresh
 * InvokeMessage or FlexMessage; encodedBody turns a message back into bytes through
 * MessageEncoderUtil, so expected and actual bytes can be compared. The Call test checks that a
 * status object shared between calls is not freed with them. The Channel tests route writes
 * through FakeConnection, which maps channel ids to stream ids and keeps every packet written, so
 * headers and bodies can be inspected afterwards.
 */
#include "rtmp/InvokeMessage.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/LogCapture.h"
#include "RtmpTestBytes.h"
#include "media/BooleanObject.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "media/IntegerObject.h"
#include "media/StatusObject.h"
#include "media/StringObject.h"
#include "media/Status.h"
#include "rtmp/Channel.h"
#include "rtmp/ChannelConnection.h"
#include "rtmp/Header.h"
#include "rtmp/MessageEncoderUtil.h"

using namespace rtmptest;

namespace {

// Marker 2, then the length as two big-endian bytes, then the characters; "connect" gives 3 + 7 =
// 10 bytes.
Bytes amfString(const std::string& text) {
    Bytes bytes{2, uint8_t(text.size() >> 8), uint8_t(text.size())};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// Marker 0, then the IEEE double's 8 bytes most significant first; memcpy reads the bits without
// breaking aliasing rules.
Bytes amfNumber(double value) {
    Bytes bytes{0};
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(uint8_t(bits >> shift));
    return bytes;
}

// An object property: a two-byte name length and the name with no marker, then the marked value.
Bytes property(const std::string& name, const Bytes& value) {
    Bytes bytes{uint8_t(name.size() >> 8), uint8_t(name.size())};
    bytes.insert(bytes.end(), name.begin(), name.end());
    append(bytes, value);
    return bytes;
}

// "connect", transaction id 1 and an object holding app "live", closed by an empty name and end
// marker 9.
Bytes connectCommand() {
    Bytes body = amfString("connect");
    append(body, amfNumber(1));
    body.push_back(3);
    append(body, property("app", amfString("live")));
    append(body, {0, 0, 9});
    return body;
}

// The buffer pointers passed as nullptr are never needed for these bodies; the message is returned
// even when decoding fails, so failing cases can be checked too.
template <typename Message>
std::unique_ptr<Message> decoded(const Bytes& body, bool expectOk = true) {
    std::unique_ptr<Message> message(new Message());
    auto buffer = bufferOf(body);
    EXPECT_EQ(expectOk, message->decode(nullptr, nullptr, buffer.get()));
    return message;
}

// Returns "?" when the index is out of range or the argument is not a StringObject, so a mismatch
// shows as a failed comparison instead of a bad cast.
std::string stringArgument(InvokeMessage& message, size_t index) {
    auto arguments = message.getCall()->getArguments();
    if (index >= arguments.size() || std::strcmp(arguments[index]->getClassName(), "StringObject") != 0) return "?";
    return static_cast<StringObject*>(arguments[index])->getValue();
}

// MessageEncoderUtil returns a new buffer; the unique_ptr frees it once its bytes are copied out.
Bytes encodedBody(InvokeMessage& message) {
    std::unique_ptr<IoBuffer> body(MessageEncoderUtil::encodeInvoke(&message));
    return bytesOf(body.get());
}

}  // namespace

TEST(InvokeMessage, DecodesConnect) {
    auto message = decoded<InvokeMessage>(connectCommand());
    EXPECT_EQ("connect", message->getCall()->getServiceMethodName());
    EXPECT_EQ(1, message->getTransactionId());
    ASSERT_EQ(1u, message->getParams().count("app"));
    // The connect object ends up in the params, not among the call's arguments.
    EXPECT_TRUE(message->getCall()->getArguments().empty());
}

TEST(InvokeMessage, DecodesArguments) {
    Bytes body = amfString("play");
    append(body, amfNumber(0));
    body.push_back(5);
    append(body, amfString("stream1"));
    // 2.9 comes back as IntegerObject 2 below: a number argument is truncated to an integer.
    append(body, amfNumber(2.9));
    append(body, {1, 1});
    auto message = decoded<InvokeMessage>(body);
    EXPECT_EQ("play", message->getCall()->getServiceMethodName());
    auto arguments = message->getCall()->getArguments();
    ASSERT_EQ(3u, arguments.size());
    EXPECT_EQ("stream1", stringArgument(*message, 0));
    ASSERT_STREQ("IntegerObject", arguments[1]->getClassName());
    EXPECT_EQ(2, static_cast<IntegerObject*>(arguments[1])->getValue());
    ASSERT_STREQ("BooleanObject", arguments[2]->getClassName());
    EXPECT_TRUE(static_cast<BooleanObject*>(arguments[2])->getValue());
}

TEST(InvokeMessage, MalformedCommands) {
    // A name that cannot be read, or a command object cut short, fails the decode.
    decoded<InvokeMessage>({2, 0, 9, 'a'}, false);
    Bytes cut = amfString("connect");
    append(cut, amfNumber(1));
    append(cut, {3, 0, 3, 'a', 'p', 'p', 2, 0, 1, 'x'});  // no end marker
    decoded<InvokeMessage>(cut, false);

    // An unknown marker ends the arguments with one log line, not one per following byte.
    testsupport::LogCapture log;
    Bytes odd = amfString("play");
    append(odd, amfNumber(0));
    append(odd, amfString("s"));
    // Fifty bytes of marker 13, whose value appears in the single log line checked below.
    append(odd, Bytes(50, 0x0D));
    auto message = decoded<InvokeMessage>(odd);
    EXPECT_EQ("s", stringArgument(*message, 0));
    std::string text = log.text();
    size_t first = text.find("not process for type: 13");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, text.find("not process for type", first + 1));

    // A boolean marker at the very end has no value to read.
    Bytes trailing = amfString("x");
    append(trailing, amfNumber(0));
    // Marker 1 as the last byte leaves no value to read, so no argument results.
    trailing.push_back(1);
    EXPECT_TRUE(decoded<InvokeMessage>(trailing)->getCall()->getArguments().empty());
}

TEST(FlexMessage, ReadsTheAmf0CommandAfterTheFormatByte) {
    Bytes body{0};
    append(body, connectCommand());
    auto message = decoded<FlexMessage>(body);
    EXPECT_EQ("connect", message->getCall()->getServiceMethodName());
    EXPECT_EQ(1, message->getTransactionId());
    EXPECT_EQ(1u, message->getParams().count("app"));

    // An ECMA array is not read as such: its bytes are taken as further markers, and nothing of it
    // reaches the command object.
    Bytes withArray{0};
    append(withArray, amfString("play"));
    append(withArray, amfNumber(0));
    append(withArray, amfString("s"));
    append(withArray, {8, 0, 0, 0, 1});
    append(withArray, property("k", amfString("v")));
    append(withArray, {0, 0, 9});
    auto flex = decoded<FlexMessage>(withArray);
    EXPECT_EQ("play", flex->getCall()->getServiceMethodName());
    EXPECT_EQ("s", stringArgument(*flex, 0));
    EXPECT_TRUE(flex->getParams().empty());
}

TEST(InvokeMessage, EncodesReplies) {
    // Success without a result: "_result", transaction id, null, null.
    InvokeMessage reply;
    reply.setTransactionId(4);
    // A null result encodes as two nulls after the transaction id.
    reply.getCall()->setResult(nullptr);
    Bytes expected = amfString("_result");
    append(expected, amfNumber(4));
    append(expected, {5, 5});
    EXPECT_EQ(expected, encodedBody(reply));

    // createStream's reply as ffmpeg reads it: name, transaction id, null, stream id.
    InvokeMessage created;
    created.setTransactionId(2);
    created.getCall()->setResult(new IntegerObject(1));
    expected = amfString("_result");
    append(expected, amfNumber(2));
    expected.push_back(5);
    append(expected, amfNumber(1));
    EXPECT_EQ(expected, encodedBody(created));

    InvokeMessage failed;
    // Status 0 makes the reply "_error"; amfString("_error") is 3 + 6 = 9 bytes, the length
    // compared.
    failed.getCall()->setStatus(0);
    Bytes failure = encodedBody(failed);
    EXPECT_EQ(amfString("_error"), Bytes(failure.begin(), failure.begin() + 9));
}

TEST(InvokeMessage, EncodesPendingCallNames) {
    for (const char* service : {"", "svc"}) {
        InvokeMessage call;
        call.getCall()->setServiceName(service);
        call.getCall()->setServiceMethodName("onBWDone");
        // An empty service name gives the bare method name, otherwise service and method joined by
        // a dot.
        std::string name = *service ? std::string(service) + ".onBWDone" : "onBWDone";
        Bytes expected = amfString(name);
        append(expected, amfNumber(0));
        expected.push_back(5);
        EXPECT_EQ(expected, encodedBody(call));
    }
}

TEST(Call, SharedStatusEntriesAreNeverDeleted) {
    StatusObject shared("NetConnection.Connect.Success", "status", "Connection succeeded.");
    {
        Call call;
        call.setResult(&shared);
        Call copy;
        // copyFrom takes the same result pointer, so two calls refer to one stack object; both are
        // destroyed at the closing brace without freeing it.
        copy.copyFrom(call);
        EXPECT_EQ(&shared, copy.getResult());
        copy.setArguments({&shared, new StringObject("x")});
    }
    EXPECT_EQ("status", shared.getLevel());  // still alive: no use after free under ASan
}

namespace {

class FakeConnection : public ChannelConnection {
public:
    // Channels 0 to 3 belong to stream 0; any higher channel reports streamId, which a test sets
    // to -1 to act as a removed stream.
    int getStreamIdOfChannel(int channelId) override { return channelId < 4 ? 0 : streamId; }
    // Channels up to 3 map to stream 0, the rest in groups of five: channel 9 gives (9 - 4) / 5 +
    // 1 = 2, the stream checked in SendStatusWritesOnStatusOnTheChannelsStream.
    int getStreamIdForChannel(int channelId) override { return channelId <= 3 ? 0 : (channelId - 4) / 5 + 1; }
    // Takes ownership of each packet, so every written packet is freed with the connection.
    void write(Packet* packet) override { written.emplace_back(packet); }

    int streamId = 1;
    std::vector<std::unique_ptr<Packet>> written;
};

}  // namespace

TEST(Channel, WritesWithTheStreamIdOfItsChannel) {
    FakeConnection connection;
    connection.streamId = -1;  // the stream is gone
    testsupport::LogCapture log;
    Channel media(&connection, 5);
    // Channel 5 is above 3, so its stream id is -1; nothing reaches the connection and a log line
    // is written instead.
    media.write(new AudioMessage(reinterpret_cast<const uint8_t*>("a"), 1));
    EXPECT_TRUE(connection.written.empty());
    EXPECT_TRUE(log.contains("Stream doesn't exist any longer"));

    Channel control(&connection, 2);
    // Channel 2 is below 4, so its stream id is 0; the header carries the timestamp 77 as timer,
    // no delta and data type 1.
    BaseMessage* message = new ChunkSizeMessage(4096);
    message->setTimestamp(77);
    control.write(message);
    ASSERT_EQ(1u, connection.written.size());
    Header* header = connection.written[0]->getHeader();
    EXPECT_EQ(2, header->channelId);
    EXPECT_EQ(0, header->streamId);
    EXPECT_EQ(77, header->timer);
    EXPECT_EQ(0, header->timerDelta);
    EXPECT_EQ(1, header->dataType);
}

TEST(Channel, SendStatusWritesOnStatusOnTheChannelsStream) {
    FakeConnection connection;
    Channel channel(&connection, 9);
    Status status("NetStream.Play.Start");
    // Channel 9 maps to stream 2; the status goes out as data type 20 with transaction id 1.
    channel.sendStatus(status);
    ASSERT_EQ(1u, connection.written.size());
    Packet* packet = connection.written[0].get();
    EXPECT_EQ(2, packet->getHeader()->streamId);
    EXPECT_EQ(20, packet->getHeader()->dataType);
    auto* invoke = static_cast<InvokeMessage*>(packet->getMessage());
    EXPECT_EQ(1, invoke->getTransactionId());
    EXPECT_EQ("onStatus", invoke->getCall()->getServiceMethodName());
    Bytes body = encodedBody(*invoke);
    Bytes start = amfString("onStatus");
    append(start, amfNumber(1));
    // After the name and transaction id come a null and the start of the status object.
    append(start, {5, 3});
    EXPECT_EQ(start, Bytes(body.begin(), body.begin() + start.size()));
}
