// A live stream's outputs over fake factories: push engines per forward URL, output streams per
// transcoded output, and the MPEG-TS engine with its UDP, HLS and HTTP-TS clients; without factories the
// calls make nothing.
#include "streams/ClientBroadcastStream.h"

#include "streams/ClientBroadcastStreamManager.h"
#include "streams/StreamServices.h"
#include "tests/streams/FakeStreamOutputs.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace {

using testsupport::eventually;

class StreamOutputsTest : public testing::Test {
protected:
    // The services are installed before start so that the stream makes its engines and output
    // streams through the fake factory. fastTimings lets each pass run within milliseconds, so the
    // eventually() waits below succeed quickly.
    void SetUp() override {
        previous_ = streamServices();
        StreamServices services;
        services.outputFactory = &factory_;
        installStreamServices(services);
        stream_.setApp("live");
        stream_.setName("ch1");
        stream_.setTimings(fastTimings());
        stream_.start();
    }
    // The stream is closed before the previous services come back, so whatever close deletes still
    // goes through the fake factory and is counted there.
    void TearDown() override {
        stream_.close();
        installStreamServices(previous_);
    }
    // Looks the output stream up in the manager's registry under app "live". It gives nullptr when
    // no stream of that name is registered, which the tests use to see one leave.
    ClientBroadcastStream* registered(const std::string& name) {
        return ClientBroadcastStreamManager::getInstance().holdStream("live", name).get();
    }

    StreamServices previous_;
    FakeOutputFactory factory_;
    ClientBroadcastStream stream_;
};

// A push engine is made during setForwardUrls itself, so the count is checked at once. Dropping a
// URL makes no new engine, and the dropped URL's status turns false only after a pass, hence
// eventually().
TEST_F(StreamOutputsTest, ForwardUrlsMakeOnePushEngineEachAndADroppedUrlGoesWithinAPass) {
    stream_.setForwardUrls({"rtmp://a/live/x", "rtmp://b/live/x"});
    EXPECT_EQ(factory_.pushEngines, 2);
    EXPECT_TRUE(stream_.getOutputStatus(4, "rtmp://a/live/x"));
    stream_.setForwardUrls({"rtmp://b/live/x"});
    EXPECT_EQ(factory_.pushEngines, 2);
    ASSERT_TRUE(eventually([&] { return !stream_.getOutputStatus(4, "rtmp://a/live/x"); }));
    EXPECT_TRUE(stream_.getOutputStatus(4, "rtmp://b/live/x"));
    stream_.setForwardUrls({});
    ASSERT_TRUE(eventually([&] { return !stream_.getOutputStatus(4, "rtmp://b/live/x"); }));
}

// Each output's settings reach the factory during setOutputs, but the output streams are
// registered, as "<channel>/<output>", only after a pass.
TEST_F(StreamOutputsTest, OutputStreamsStartWithinAPassAndOnlyTheDroppedOneGoes) {
    stream_.setOutputs({{"720p", "{\"a\":1}\n"}, {"360p", "{\"a\":2}\n"}});
    EXPECT_EQ(factory_.settings.size(), 2u);
    ASSERT_TRUE(eventually([&] { return registered("ch1/720p") && registered("ch1/360p"); }));
    ClientBroadcastStream* kept = registered("ch1/720p");
    EXPECT_FALSE(kept->isClosed());
    EXPECT_EQ(kept->streamType(), 2);
    EXPECT_FALSE(kept->playback());

    stream_.setOutputs({{"720p", "{\"a\":1}\n"}});
    EXPECT_EQ(factory_.settings.size(), 2u) << "the running one is not made again";
    ASSERT_TRUE(eventually([&] { return registered("ch1/360p") == nullptr; }));
    // The same pointer shows that the kept output stream was left running, not replaced.
    EXPECT_EQ(registered("ch1/720p"), kept);
    EXPECT_FALSE(kept->isClosed());
}

// Kind 1 gives the channel's engine its HLS path, and each output stream's engine gets that path
// with the output's name appended: "live/ch1" becomes "live/ch1/720p".
TEST_F(StreamOutputsTest, HlsReachesEveryOutputStreamAndTheEngineGoesWithItsLastClient) {
    stream_.setOutputs({{"720p", "{}\n"}});
    stream_.addTsOutput(1, "live/ch1");
    stream_.addTsOutput(0, "239.0.0.1:1234");
    FakeTsEngine* engine = factory_.engines[&stream_];
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->hls, (std::set<std::string>{"live/ch1"}));
    ASSERT_TRUE(eventually([&] { return registered("ch1/720p") != nullptr; }));
    FakeTsEngine* outputEngine = factory_.engines[registered("ch1/720p")];
    ASSERT_NE(outputEngine, nullptr);
    EXPECT_EQ(outputEngine->hls, (std::set<std::string>{"live/ch1/720p"}));
    EXPECT_TRUE(stream_.getOutputStatus(0, ""));
    EXPECT_TRUE(stream_.getOutputStatus(1, ""));

    // With kind 1 still in use the channel's engine stays. Removing the last kind also deletes the
    // output stream's engine, so two engines are deleted.
    stream_.removeTsOutput(0);
    EXPECT_FALSE(stream_.getOutputStatus(0, ""));
    EXPECT_TRUE(stream_.getOutputStatus(1, ""));
    EXPECT_EQ(factory_.tsEnginesDeleted, 0);
    stream_.removeTsOutput(1);
    EXPECT_EQ(factory_.tsEnginesDeleted, 2) << "the channel's and its output stream's";
    EXPECT_FALSE(stream_.getOutputStatus(1, ""));
}

// The two pointer values only tell the clients apart. However many clients there are, one engine
// serves them and is subscribed once.
TEST_F(StreamOutputsTest, TheLastHttpTsClientTakesTheEngineWithIt) {
    TsClient* first = reinterpret_cast<TsClient*>(0x10);
    TsClient* second = reinterpret_cast<TsClient*>(0x20);
    stream_.addHttpTsClient(first);
    stream_.addHttpTsClient(second);
    FakeTsEngine* engine = factory_.engines[&stream_];
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(stream_.consumerCount(), 1u) << "the engine is subscribed like a consumer";
    stream_.removeHttpTsClient(first);
    EXPECT_EQ(factory_.tsEnginesDeleted, 0);
    stream_.removeHttpTsClient(second);
    EXPECT_EQ(factory_.tsEnginesDeleted, 1);
    EXPECT_EQ(stream_.consumerCount(), 0u);
}

// Close deletes the channel's MPEG-TS engine and takes the output stream out of the registry.
TEST_F(StreamOutputsTest, CloseDeletesTheEngineAndHandsTheOutputStreamsToTheRegistry) {
    stream_.setOutputs({{"720p", "{}\n"}});
    stream_.addTsOutput(0, "239.0.0.1:1234");
    ASSERT_TRUE(eventually([&] { return registered("ch1/720p") != nullptr; }));
    stream_.close();
    EXPECT_EQ(factory_.tsEnginesDeleted, 1);
    EXPECT_EQ(registered("ch1/720p"), nullptr);
}

// Default StreamServices has no output factory, so each call logs why it made nothing. The forward
// URL appears in the log without its user part or query string.
TEST(StreamOutputsWithoutFactoryTest, EachCallMakesNothingAndSaysSo) {
    StreamServices previous = streamServices();
    installStreamServices(StreamServices());
    testsupport::LogCapture log;
    ClientBroadcastStream stream;
    stream.setApp("live");
    stream.setName("ch2");
    stream.setForwardUrls({"rtmp://user:secret@a/live/x?key=1"});
    stream.setOutputs({{"720p", "{}\n"}});
    stream.addTsOutput(1, "live/ch2");
    stream.addHttpTsClient(reinterpret_cast<TsClient*>(0x10));
    EXPECT_FALSE(stream.getOutputStatus(1, ""));
    EXPECT_FALSE(stream.getOutputStatus(4, "rtmp://user:secret@a/live/x?key=1"));
    EXPECT_EQ(stream.consumerCount(), 0u);
    const std::string text = log.text();
    EXPECT_NE(text.find("no re-publishing engine can be made here, rtmp://a/live/x is not forwarded to"),
              std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("no output stream can be made here, the output 720p is left out"), std::string::npos);
    EXPECT_NE(text.find("no MPEG-TS engine can be made here"), std::string::npos);
    installStreamServices(previous);
}

}  // namespace
