// Outputs given to a stream while it closes, as the administration's edit of a channel does while its
// publisher leaves: a closed stream takes no new push engine, TS engine or output stream, and every push
// engine's thread (which reads the stream) ends before the stream is freed.
#include "netlib/LazyDeleteObjectManager.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/IPushEngine.h"
#include "streams/ITsEngine.h"
#include "streams/StreamServices.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// Reads its source on a thread of its own until it is stopped, as the real engine reads the stream's
// metadata and codec headers for each connection.
class ReadingPushEngine : public IPushEngine {
public:
    ReadingPushEngine(ClientBroadcastStream& source, std::string url, std::atomic<int>& working)
        : source_(source), url_(std::move(url)), working_(working) {
        ++working_;
        thread_ = std::thread([this] {
            while (running_) {
                delete source_.copyMetaData();
                (void)source_.getKey();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            --working_;
        });
    }
    ~ReadingPushEngine() override {
        stop();
        thread_.join();
    }
    std::string getUrl() const override { return url_; }
    bool isConnected() const override { return false; }
    void stop() override { running_ = false; }

private:
    ClientBroadcastStream& source_;
    const std::string url_;
    std::atomic<int>& working_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

class CountingTsEngine : public ITsEngine {
public:
    void addUdpClient(const std::string&) override { ++clients_; }
    void addHlsClient(const std::string&) override { ++clients_; }
    void removeAllUdpClients() override {}
    void removeAllHlsClients() override {}
    void addHttpClient(TsClient*) override {}
    void removeHttpClient(TsClient*) override {}
    int udpClientCount() override { return clients_; }
    int hlsClientCount() override { return clients_; }
    int getClientCount() override { return clients_; }

private:
    int clients_ = 0;
};

class ReadingOutputFactory : public IStreamOutputFactory {
public:
    IPushEngine* createPushEngine(ClientBroadcastStream& source, const std::string& url) override {
        return new ReadingPushEngine(source, url, workingEngines);
    }
    ClientBroadcastStream* createOutputStream(const StreamOutputEntry&) override {
        auto* stream = new ClientBroadcastStream();
        stream->setTimings(fastTimings());
        return stream;
    }
    ITsEngine* createTsEngine(ClientBroadcastStream&) override { return new CountingTsEngine(); }

    std::atomic<int> workingEngines{0};
};

TEST(OutputsOnCloseConcurrencyTest, AStreamClosingWhileItsOutputsChangeEndsEveryOutputBeforeItGoes) {
    ReadingOutputFactory factory;
    StreamServices services = streamServices();
    const StreamServices previous = services;
    services.outputFactory = &factory;
    installStreamServices(services);
    for (int round = 0; round < 100; ++round) {
        auto stream = std::make_unique<ClientBroadcastStream>();
        stream->setApp("live");
        stream->setName("ch" + std::to_string(round));
        stream->setTimings(fastTimings());
        stream->startEngine(false);
        std::atomic<bool> editing{true};
        std::thread edit([&] {
            for (int i = 0; i < 20 && (editing || i < 3); ++i) {
                stream->setForwardUrls({"rtmp://127.0.0.1:1/live/" + std::to_string(i % 2)});
                stream->addTsOutput(0, "127.0.0.1:1234");
                stream->setOutputs({});
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        stream->close();
        editing = false;
        edit.join();
        EXPECT_FALSE(stream->getOutputStatus(0, "")) << "a closed stream made a TS engine";
        ASSERT_TRUE(testsupport::eventually([&] { return factory.workingEngines.load() == 0; }))
            << "a push engine still works for a closed stream";
        stream.reset();  // what deferred deletion does later
    }
    LazyDeleteObjectManager::getInstance()->deleteAllNow();  // the engines the streams let go
    installStreamServices(previous);
}

}  // namespace
