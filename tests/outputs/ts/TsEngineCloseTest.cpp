// A stream that closes while its TS engine's steps are still muxing a burst of media: the HLS writers
// are gone when close returns and no step reaches them after, and nothing a step still runs on is freed
// under it (the sanitizers see the stream and the engine freed right after). The UDP target meanwhile
// got whole datagrams of transport packets. An HLS writer that takes no more (its folder was refused)
// is let go by the engine, and the stream's HLS output then reads as off.
#include "media/MediaMessages.h"
#include "outputs/ts/TsEngines.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/StreamOutputFactory.h"
#include "streams/StreamServices.h"
#include "tests/streams/RecordingFakes.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/LoopbackUdpClient.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

// What one HLS output saw; shared with the test, which outlives the sink.
struct SinkRecord {
    std::atomic<int> chunks{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> takenAfterDestroyed{0};
    std::atomic<bool> refused{false};  // what takesNoMore says
};

class RecordingSink : public ITsSegmentSink {
public:
    explicit RecordingSink(std::shared_ptr<SinkRecord> record) : record_(std::move(record)) {}
    ~RecordingSink() override { record_->destroyed = true; }
    void take(const TsChunk&) override {
        if (record_->destroyed) ++record_->takenAfterDestroyed;
        ++record_->chunks;
    }
    bool takesNoMore() const override { return record_->refused; }

private:
    const std::shared_ptr<SinkRecord> record_;
};

class TsEngineClose : public testing::Test {
protected:
    static StreamServices servicesWith(StreamOutputFactory& factory) {
        StreamServices services;
        services.outputFactory = &factory;
        return services;
    }

    std::vector<std::shared_ptr<SinkRecord>> records_;
    TsEngines engines_{1000, [this](const std::string&) -> std::unique_ptr<ITsSegmentSink> {
                           records_.push_back(std::make_shared<SinkRecord>());
                           return std::make_unique<RecordingSink>(records_.back());
                       }};
    StreamOutputFactory factory_{&engines_};
    ScopedStreamServices services_{servicesWith(factory_)};
};

TEST_F(TsEngineClose, AStreamClosedWhileItsEngineMuxesLeavesNoStepOnWhatItFreed) {
    testsupport::TempFolder folder;
    const std::string clip = makeTestFlv(folder.path(), 4, 25, true);
    ASSERT_FALSE(clip.empty());
    std::vector<std::unique_ptr<BaseMessage>> media;
    for (const FlvTag& tag : readFlvTags(clip)) {
        if (tag.type == 8 || tag.type == 9) media.push_back(messageOf(tag));
    }
    ASSERT_GT(media.size(), 100u);
    testsupport::LoopbackUdpClient receiver;

    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        auto stream = std::make_unique<ClientBroadcastStream>();
        stream->setApp("live");
        stream->setName("ch" + std::to_string(round));
        stream->start();
        stream->addTsOutput(0, "127.0.0.1:" + std::to_string(receiver.port()));
        stream->addTsOutput(1, "live/" + stream->getName());
        // All of it at once, faster than the engine's steps take it: they are still at work below. In the
        // first round the engine has muxed the first half before the rest comes, so that a machine too
        // busy to run an engine step within a round still shows muxed chunks and a datagram.
        size_t pushed = 0;
        if (round == 0) {
            for (; pushed < media.size() / 2; ++pushed) stream->pushMessage(media[pushed].get());
            ASSERT_TRUE(testsupport::eventually([&] { return records_.back()->chunks.load() > 0; }))
                << "the engine muxed nothing";
        }
        for (; pushed < media.size(); ++pushed) stream->pushMessage(media[pushed].get());
        stream->close();
        ASSERT_EQ(records_.size(), static_cast<size_t>(round + 1));
        EXPECT_TRUE(records_.back()->destroyed) << "the HLS writer goes with the engine, round " << round;
        stream.reset();
    }

    int chunks = 0;
    for (const auto& record : records_) {
        chunks += record->chunks;
        EXPECT_EQ(record->takenAfterDestroyed, 0);
    }
    EXPECT_GT(chunks, 0) << "the engines muxed before they closed";
    const std::string datagram = receiver.receive();
    ASSERT_EQ(datagram.size(), 7u * 188);
    for (size_t at = 0; at < datagram.size(); at += 188) EXPECT_EQ(datagram[at], 0x47);
}

TEST_F(TsEngineClose, AnHlsWriterThatTakesNoMoreIsLetGoAndTheOutputReadsAsOff) {
    testsupport::TempFolder folder;
    const std::string clip = makeTestFlv(folder.path(), 2, 25, true);
    ASSERT_FALSE(clip.empty());
    std::vector<std::unique_ptr<BaseMessage>> media;
    for (const FlvTag& tag : readFlvTags(clip)) {
        if (tag.type == 8 || tag.type == 9) media.push_back(messageOf(tag));
    }
    auto stream = std::make_unique<ClientBroadcastStream>();
    stream->setApp("live");
    stream->setName("refused");
    stream->start();
    stream->addTsOutput(1, "live/refused");
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_TRUE(stream->getOutputStatus(1, ""));
    records_[0]->refused = true;
    for (const auto& message : media) stream->pushMessage(message.get());
    EXPECT_TRUE(testsupport::eventually([&] { return records_[0]->destroyed.load(); }));
    // The engine counts its writers again once its step has let the last one go, just after.
    EXPECT_TRUE(testsupport::eventually([&] { return !stream->getOutputStatus(1, ""); }));
    EXPECT_EQ(records_[0]->chunks, 1) << "let go after the chunk that found it so";
    stream->close();
}

}  // namespace
