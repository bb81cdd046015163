#pragma once

#include "media/Message.h"
#include "media/PayloadMessage.h"
#include "media/Status.h"
#include "netlib/IoBuffer.h"
#include "rtmp/Channel.h"
#include "rtmp/ChannelConnection.h"
#include "rtmp/InvokeMessage.h"
#include "rtmp/Packet.h"
#include "streams/IPlayConnection.h"
#include "streams/IRtmpConnection.h"
#include "tests/support/SocketPairSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What a play engine wrote to its client, packet by packet.
struct Written {
    int channel;
    int dataType;
    int timestamp;
    std::string name;  // class, or "onStatus:<code>" for a status event
    std::vector<uint8_t> payload;
};

// A player's connection: stream 2 on chunk streams 9 (data), 10 (video) and 11 (audio).
class FakePlayConnection : public IRtmpConnection, public ChannelConnection, public IPlayConnection {
public:
    // Deferred deletion keeps a real connection until its last holder has let go; the fake belongs to a
    // test's fixture, so it waits for that instead: a play engine's step that ends on a pool thread after
    // the test still lets go of a live connection.
    ~FakePlayConnection() override {
        std::unique_lock<std::mutex> lock(holdersMutex_);
        EXPECT_TRUE(holdersReleased_.wait_for(lock, std::chrono::seconds(30), [this] { return holders_ == 0; }))
            << "a task of the play engine still holds the connection";
    }
    void retain() override {
        std::lock_guard<std::mutex> lock(holdersMutex_);
        ++holders_;
    }
    void release() override {
        std::lock_guard<std::mutex> lock(holdersMutex_);
        if (--holders_ == 0) holdersReleased_.notify_all();
    }
    Channel* getChannel(int id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& channel = channels_[id];
        if (!channel) channel.reset(new Channel(this, id));
        return channel.get();
    }
    void writeControlMessage(BaseMessage* message) override { getChannel(2)->writeWithStreamId(message, 0); }
    bool getOutputChannelIds(int streamId, int* data, int* video, int* audio) override {
        *data = 5 * streamId - 1;
        *video = 5 * streamId;
        *audio = 5 * streamId + 1;
        return true;
    }
    void cleanup() override {}
    void close() override {}
    int getStreamIdOfChannel(int channelId) override { return channelId < 4 ? 0 : 2; }
    int getStreamIdForChannel(int channelId) override { return channelId < 4 ? 0 : 2; }
    void write(Packet* packet) override {
        std::unique_ptr<Packet> owned(packet);
        BaseMessage* message = packet->getMessage();
        Written item{packet->getHeader()->channelId, packet->getHeader()->dataType, packet->getHeader()->time(),
                     message->getClassName(), {}};
        if (auto* data = dynamic_cast<IStreamData*>(message)) {
            item.payload.assign(data->getData()->array(), data->getData()->array() + data->getData()->limit());
        }
        if (auto* invoke = dynamic_cast<InvokeMessage*>(message)) {
            item.name = invoke->getCall()->getServiceMethodName();
            for (CustomSerializable* argument : invoke->getCall()->getArguments()) {
                if (auto* status = dynamic_cast<Status*>(argument)) item.name += ":" + status->getCode();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        written_.push_back(item);
    }
    IRtmpConnection* getRtmpConnection() override { return this; }
    std::string getAppName() override { return appName; }
    IoSession* getSession() override { return session; }
    std::string getClientId() override { return "127.0.0.1-1"; }
    // The test's own thread is the connection's: a task runs where it is posted.
    Poster poster() override {
        return [](std::function<void()> task) { task(); };
    }

    void playRefusedAfterAll(const std::string& path, const std::string& why) override {
        std::lock_guard<std::mutex> lock(mutex_);
        refusedAfterAll_.push_back(path + ": " + why);
    }

    std::vector<Written> written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        written_.clear();
    }
    // The plays refused after they were answered as played: "<path>: <why>".
    std::vector<std::string> refusedAfterAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        return refusedAfterAll_;
    }

    IoSession* session = nullptr;  // whose send-queue stamps tell the engine how far the client lags
    std::string appName = "live";

private:
    std::mutex mutex_;
    std::map<int, std::unique_ptr<Channel>> channels_;
    std::vector<Written> written_;
    std::vector<std::string> refusedAfterAll_;  // mutex_
    std::mutex holdersMutex_;
    std::condition_variable holdersReleased_;  // holdersMutex_: the last holder let go
    int holders_ = 0;                          // holdersMutex_
};

// A real session of a player at 192.0.2.7 behind the fake connection for as long as it lives: the session
// whose files (IoSession::clientFiles) and address the engine counts what it reads with.
class PlayerSession {
public:
    explicit PlayerSession(FakePlayConnection& connection) : connection_(connection) {
        connection_.session = pair_.session;
    }
    ~PlayerSession() { connection_.session = nullptr; }
    PlayerSession(const PlayerSession&) = delete;
    PlayerSession& operator=(const PlayerSession&) = delete;

    IoSession* session() const { return pair_.session; }
    // What the files the engine reads for the player count with: the session, and its address among the
    // loops' descriptors.
    int filesHeld() const { return pair_.session->clientFiles()->held(); }
    int addressHolds() { return pair_.loops.shortage().addresses()->heldBy("192.0.2.7"); }

private:
    FakePlayConnection& connection_;
    testsupport::SocketPairSession pair_{"192.0.2.7"};
};
