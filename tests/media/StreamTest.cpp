/*
 * Tests how Stream drives its play engine. A recording factory creates FakePlayEngine instances
 * that append every call, including their own destruction, to a vector the test owns. That vector
 * records the exact order of create, start, play control, stop, close and delete. The same file
 * checks Tag's body accessors and BufferUtils::copy's bounds.
 */
#include "media/BufferUtils.h"
#include "media/Stream.h"
#include "media/Tag.h"
#include "tests/media/MediaTestBytes.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mediatest;

namespace {

// Records what the stream asks of its engine.
class FakePlayEngine : public IPlayEngine {
public:
    // The engine holds a reference to the test's vector, so the vector must outlive the engine.
    // Its destructor logs "deleted" last.
    explicit FakePlayEngine(std::vector<std::string>& calls) : calls_(calls) {}
    ~FakePlayEngine() override { calls_.push_back("deleted"); }
    void start() override { calls_.push_back("start"); }
    PlayStart Play(PlayAnswer) override {
        calls_.push_back("Play");
        return PlayStart::kPlayed;
    }
    void Seek(int ms) override { calls_.push_back("Seek " + std::to_string(ms)); }
    void Pause() override { calls_.push_back("Pause"); }
    void Resume(int ms) override { calls_.push_back("Resume " + std::to_string(ms)); }
    void Stop() override { calls_.push_back("Stop"); }
    void Close() override { calls_.push_back("Close"); }

private:
    std::vector<std::string>& calls_;
};

PlayEngineFactory recordingFactory(std::vector<std::string>& calls, Stream** seenStream = nullptr) {
    // The lambda captures calls by reference. The factory and every engine it makes must not
    // outlive the test's vector.
    return [&calls, seenStream](Stream& stream) {
        if (seenStream != nullptr) *seenStream = &stream;
        calls.push_back("create");
        return std::make_unique<FakePlayEngine>(calls);
    };
}

}  // namespace

TEST(StreamTest, DrivesItsEngineInTheConnectionsOrder) {
    std::vector<std::string> calls;
    Stream* seen = nullptr;
    auto stream = std::make_unique<Stream>(recordingFactory(calls, &seen));
    EXPECT_STREQ(stream->getClassName(), "Stream");
    stream->setStreamId(1);
    stream->setPlayItem(new PlayItem());
    stream->start();
    // start creates an engine only when none exists, so the second call adds no "create" or
    // "start".
    stream->start();  // an engine exists: nothing new
    EXPECT_EQ(seen, stream.get());
    EXPECT_EQ(stream->play(), PlayStart::kPlayed);
    stream->seek(3000);
    stream->pause();
    stream->resume(4000);
    // Setting a new play item while one is playing stops the engine ("Stop") rather than creating
    // a new one.
    stream->setPlayItem(new PlayItem());  // a second play: the first one's play ends first
    stream->close();
    stream->close();  // nothing left to close
    // close closed and deleted the engine, so the second close and this seek find no engine and
    // record nothing.
    stream->seek(1);  // no engine: ignored
    EXPECT_EQ(calls, (std::vector<std::string>{"create", "start", "Play", "Seek 3000", "Pause", "Resume 4000",
                                               "Stop", "Close", "deleted"}));
    testsupport::LogCapture log;
    // Destroying the stream logs its deletion together with the stream id set earlier.
    stream.reset();
    EXPECT_TRUE(log.contains("delete Stream")) << log.text();
    EXPECT_TRUE(log.contains("id 1"));
    // The count is still 9 because the stream's destructor found no engine left to close.
    EXPECT_EQ(calls.size(), 9u);  // the engine closed earlier is not closed twice
}

TEST(StreamTest, PlayNeedsAPlayItemAndAnEngine) {
    std::vector<std::string> calls;
    {
        Stream stream(recordingFactory(calls));
        stream.start();
        // Without a play item, play is refused and the engine's Play is never called.
        EXPECT_EQ(stream.play(), PlayStart::kRefused);
        EXPECT_EQ(calls, (std::vector<std::string>{"create", "start"}));
    }
    EXPECT_EQ(calls.back(), "deleted");  // deleting the stream closed and deleted its engine

    // A stream built without a factory never gets an engine, so start creates nothing and play is
    // refused even with a play item.
    Stream withoutFactory;
    withoutFactory.setPlayItem(new PlayItem());
    withoutFactory.start();
    EXPECT_EQ(withoutFactory.play(), PlayStart::kRefused);
}

TEST(TagTest, OwnsItsBody) {
    // release passes the buffer to the Tag as a raw pointer.
    Tag tag(9, 40, 3, bufferOf({0x17, 0x00, 0x00}).release(), 14);
    EXPECT_EQ(tag.getDataType(), 9);
    EXPECT_EQ(tag.getTimestamp(), 40);
    EXPECT_EQ(tag.getBodySize(), 3);
    EXPECT_EQ(bytesOf(*tag.getBody()), (Bytes{0x17, 0x00, 0x00}));
    Tag empty;
    EXPECT_EQ(empty.getBody(), nullptr);
}

TEST(BufferUtilsTest, CopiesAtMostWhatRemains) {
    auto source = bufferOf({1, 2, 3, 4, 5});
    source->setPosition(2);
    IoBuffer destination;
    destination.put(9);
    // The source has 3 bytes left from position 2, which is below the limit of 10, so 3 bytes are
    // copied after the 9 already in the destination. The source ends at its limit, and a second
    // copy moves nothing.
    EXPECT_EQ(BufferUtils::copy(&destination, source.get(), 10), 3);
    EXPECT_EQ(bytesOf(destination), (Bytes{9, 3, 4, 5}));
    EXPECT_EQ(source->position(), 5);
    EXPECT_EQ(BufferUtils::copy(&destination, source.get(), 10), 0);

    source->setPosition(0);
    // A maximum of zero copies nothing, a maximum of 2 stops the source at position 2, and a null
    // buffer on either side returns 0.
    EXPECT_EQ(BufferUtils::copy(&destination, source.get(), 0), 0);
    EXPECT_EQ(BufferUtils::copy(&destination, source.get(), 2), 2);
    EXPECT_EQ(source->position(), 2);
    EXPECT_EQ(BufferUtils::copy(nullptr, source.get(), 2), 0);
    EXPECT_EQ(BufferUtils::copy(&destination, nullptr, 2), 0);
}
