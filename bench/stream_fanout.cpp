// Messages per second through one live broadcast stream to 1, 10 and 1000 consumers: the path every
// published audio and video message takes (timestamp evening, codec watching, one shared copy for all
// consumers and the key-frame cache, each consumer's timeline rebasing).
#include "media/IConsumer.h"
#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "streams/ClientBroadcastStream.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

class CountingConsumer : public IConsumer {
public:
    const char* getClassName() const override { return "BenchConsumer"; }
    void pushMessage(RTMPMessage* message, int liveId) override {
        IConsumer::pushMessage(message, liveId);
        ++received;
    }
    int64_t received = 0;
};

void BM_FanOut(benchmark::State& state) {
    const int consumerCount = static_cast<int>(state.range(0));
    ClientBroadcastStream stream;
    stream.setApp("bench");
    stream.setName("fanout");
    stream.start();
    std::vector<std::unique_ptr<CountingConsumer>> consumers;
    for (int i = 0; i < consumerCount; ++i) {
        consumers.emplace_back(new CountingConsumer());
        stream.subscribe(consumers.back().get());
    }
    // A 25 fps video with a key frame every 2 s, frames of about 4 KB, and its AAC audio.
    std::vector<uint8_t> keyFrame(16000, 0x11);
    keyFrame[0] = 0x17;
    keyFrame[1] = 0x01;
    std::vector<uint8_t> interFrame(4000, 0x22);
    interFrame[0] = 0x27;
    interFrame[1] = 0x01;
    std::vector<uint8_t> audioFrame(370, 0x33);
    audioFrame[0] = 0xAF;
    audioFrame[1] = 0x01;
    VideoMessage key(keyFrame.data(), static_cast<int>(keyFrame.size()));
    VideoMessage inter(interFrame.data(), static_cast<int>(interFrame.size()));
    AudioMessage audio(audioFrame.data(), static_cast<int>(audioFrame.size()));

    int64_t frame = 0;
    for (auto _ : state) {
        BaseMessage* message = frame % 2 == 1 ? static_cast<BaseMessage*>(&audio)
                               : (frame / 2) % 50 == 0 ? static_cast<BaseMessage*>(&key)
                                                       : static_cast<BaseMessage*>(&inter);
        message->setTimestamp(static_cast<int>(frame * 20));
        stream.pushMessage(message);
        ++frame;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["deliveries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * consumerCount, benchmark::Counter::kIsRate);
    stream.close();
    for (auto& consumer : consumers) stream.unsubscribe(consumer.get());
}

BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
