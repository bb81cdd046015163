/*
 * FakeOutputFactory counts the push engines it makes, keeps each output entry's settings JSON in
 * call order, gives every output stream fast test timings, and remembers, per source stream, the
 * last TS engine it made. FakeTsEngine keeps its UDP, HLS and HTTP clients in sets, so adding one
 * twice counts once, and bumps the factory's shared counter when destroyed, letting a test see
 * engines deleted even though the factory's map pointers are not owned.
 */
#pragma once

#include "streams/ClientBroadcastStream.h"
#include "streams/IPushEngine.h"
#include "streams/ITsEngine.h"
#include "streams/StreamServices.h"
#include "tests/streams/StreamTestSupport.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

// Stand-ins for the outputs a live stream makes through the output factory: re-publishing engines,
// output streams and MPEG-TS engines, which record what the stream asks of them.
class FakePushEngine : public IPushEngine {
public:
    explicit FakePushEngine(std::string url) : url_(std::move(url)) {}
    std::string getUrl() const override { return url_; }
    bool isConnected() const override { return true; }

private:
    std::string url_;
};

class FakeTsEngine : public ITsEngine {
public:
    // The counter is held by reference and must outlive the engine.
    explicit FakeTsEngine(std::atomic<int>& deleted) : deleted_(deleted) {}
    ~FakeTsEngine() override { ++deleted_; }
    void addUdpClient(const std::string& target) override { udp.insert(target); }
    void addHlsClient(const std::string& path) override { hls.insert(path); }
    void removeAllUdpClients() override { udp.clear(); }
    void removeAllHlsClients() override { hls.clear(); }
    void addHttpClient(TsClient* client) override { http.insert(client); }
    void removeHttpClient(TsClient* client) override { http.erase(client); }
    int udpClientCount() override { return static_cast<int>(udp.size()); }
    int hlsClientCount() override { return static_cast<int>(hls.size()); }
    // All three kinds of client count together.
    int getClientCount() override { return static_cast<int>(udp.size() + hls.size() + http.size()); }

    std::set<std::string> udp;
    std::set<std::string> hls;
    std::set<TsClient*> http;

private:
    std::atomic<int>& deleted_;
};

class FakeOutputFactory : public IStreamOutputFactory {
public:
    IPushEngine* createPushEngine(ClientBroadcastStream&, const std::string& url) override {
        ++pushEngines;
        return new FakePushEngine(url);
    }
    ClientBroadcastStream* createOutputStream(const StreamOutputEntry& entry) override {
        settings.push_back(entry.settingsJson);
        auto* stream = new ClientBroadcastStream();
        // Output streams made here run on the fast test timings, like the streams under test.
        stream->setTimings(fastTimings());
        return stream;
    }
    ITsEngine* createTsEngine(ClientBroadcastStream& source) override {
        auto* engine = new FakeTsEngine(tsEnginesDeleted);
        // A second engine for the same source replaces the first in the map; the map does not own
        // the engines.
        engines[&source] = engine;
        return engine;
    }

    std::atomic<int> pushEngines{0};
    std::atomic<int> tsEnginesDeleted{0};
    std::vector<std::string> settings;
    std::map<ClientBroadcastStream*, FakeTsEngine*> engines;
};
