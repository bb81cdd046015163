/*
 * Checks that outputs added to a channel stream's list are started, listed in the registry under
 * "<name>/<profile>" and fed the channel's stored video header and key frame before live frames;
 * that removed outputs are closed and unlisted; and that a push engine goes once its forward URL
 * is removed. ChannelStream reaches into the stream's lists under m_outputMutex, and the stream
 * acts on those lists asynchronously, so the test waits with eventually rather than checking at
 * once.
 */
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/IPushEngine.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using testsupport::eventually;

using Bytes = std::vector<uint8_t>;

// The channel's stream with the two list operations that the output configuration will drive.
class ChannelStream : public ClientBroadcastStream {
public:
    // The lock is held because the stream reads m_outputs from its own work while the test
    // appends.
    void addOutput(ClientBroadcastStream* output) {
        std::lock_guard<std::mutex> lock(m_outputMutex);
        m_outputs.push_back(output);
    }
    // This only queues the profile; the output leaves m_outputs later, which is why the test waits
    // for outputCount to reach zero.
    void removeOutput(const std::string& profile) {
        std::lock_guard<std::mutex> lock(m_outputMutex);
        m_removedOutputs.push_back(profile);
    }
    void removeForwardUrl(const std::string& url) {
        std::lock_guard<std::mutex> lock(m_outputMutex);
        m_removedForwardUrls.push_back(url);
    }
    size_t outputCount() {
        std::lock_guard<std::mutex> lock(m_outputMutex);
        return m_outputs.size();
    }
};

// A transcoded output that wants the channel's video configuration until it has seen an AVC header, and
// records what it is given.
class OutputStream : public ClientBroadcastStream {
public:
    // The stream asks this to decide whether a new output still needs the stored AVC header; it
    // turns false once one has arrived.
    bool wantsVideoConfiguration() const override { return !haveVideoHeader_; }
    void pushMessage(BaseMessage* message) override {
        IoBuffer* payload = static_cast<PayloadMessage*>(message)->getData();
        Bytes bytes(payload->array() + payload->position(), payload->array() + payload->limit());
        // An FLV video payload starting 0x17 0x00 is an AVC key frame carrying the sequence
        // header, the configuration this output waits for.
        if (bytes.size() >= 2 && bytes[0] == 0x17 && bytes[1] == 0x00) haveVideoHeader_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(bytes);
    }
    std::vector<Bytes> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::atomic<bool> haveVideoHeader_{false};
    std::mutex mutex_;
    std::vector<Bytes> received_;
};

// Its fixed URL is the one removeForwardUrl names, so that removal matches this engine.
class DisposablePushEngine : public IPushEngine {
public:
    std::string getUrl() const override { return "rtmp://example/live/a"; }
    bool isConnected() const override { return true; }
};

TEST(EngineThreadTest, StartsNewOutputsFeedsThemTheConfigurationAndDropsRemovedOnes) {
    ChannelStream channel;
    channel.setApp("live");
    channel.setName("ch1");
    channel.setTimings(fastTimings());
    channel.start();
    auto header = videoMessage({0x17, 0x00, 0x01, 0x64}, 0);
    channel.pushMessage(header.get());
    auto key = videoMessage({0x17, 0x01, 0x65}, 40);
    channel.pushMessage(key.get());

    OutputStream* output = new OutputStream();  // the registry hands it to deferred deletion
    output->setApp("live");
    output->setName("ch1/720p");
    output->setTimings(fastTimings());
    channel.addOutput(output);
    ClientBroadcastStreamManager& registry = ClientBroadcastStreamManager::getInstance();
    // The stream starts and lists the output by itself, so the test waits until the registry hands
    // back this very object.
    ASSERT_TRUE(eventually([&] { return registry.holdStream("live", "ch1/720p").get() == output; }));
    EXPECT_FALSE(output->isClosed());

    auto inter = videoMessage({0x27, 0x01, 0x66}, 80);
    channel.pushMessage(inter.get());
    auto next = videoMessage({0x27, 0x01, 0x67}, 120);
    channel.pushMessage(next.get());
    // Checked without waiting, so pushes reach the output before pushMessage returns; the header
    // and key frame were pushed before the output existed and come first.
    EXPECT_EQ(output->received(), (std::vector<Bytes>{{0x17, 0x00, 0x01, 0x64}, {0x17, 0x01, 0x65}, {0x27, 0x01, 0x66},
                                                       {0x27, 0x01, 0x67}}));

    channel.removeOutput("720p");
    ASSERT_TRUE(eventually([&] { return channel.outputCount() == 0; }));
    EXPECT_TRUE(output->isClosed());
    EXPECT_EQ(registry.holdStream("live", "ch1/720p").get(), nullptr);

    channel.subscribe(new DisposablePushEngine());  // handed to deferred deletion when removed
    // True only while a subscribed push engine has this URL.
    EXPECT_TRUE(channel.getOutputStatus(4, "rtmp://example/live/a"));
    channel.removeForwardUrl("rtmp://example/live/a");
    ASSERT_TRUE(eventually([&] { return !channel.getOutputStatus(4, "rtmp://example/live/a"); }));
    channel.close();
}

}  // namespace
