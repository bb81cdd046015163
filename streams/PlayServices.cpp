#include "streams/PlayServices.h"

#include "common/BlockingJobPool.h"
#include "common/Log.h"
#include "common/RateLimitedLog.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/StreamCreationGate.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

namespace {

PlayServices& installed() {
    static PlayServices services;
    return services;
}

}  // namespace

void installPlayServices(const PlayServices& services) { installed() = services; }

const PlayServices& playServices() { return installed(); }

ClientBroadcastStreamManager& playRegistry() {
    ClientBroadcastStreamManager* registry = installed().registry;
    return registry ? *registry : ClientBroadcastStreamManager::getInstance();
}

namespace {

// The creation job of one channel's stream: tells the gate once, however the creation ends.
void createOnDemand(IOnDemandStreams& onDemand, const std::string& app, const std::string& name) {
    const std::string key = app + "/" + name;
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto finish = [key, told](bool created) {
        if (!told->exchange(true)) StreamCreationGate::getInstance().finish(key, created);
    };
    try {
        // Made meanwhile by a creation that ended between the asker's look-up and its join.
        if (playRegistry().exists(app, name)) {
            finish(true);
            return;
        }
        onDemand.create(app, name, finish);
    } catch (const std::exception& error) {
        logWarn("creating the stream %s on demand failed: %s", key.c_str(), error.what());
        finish(false);
    }
}

}  // namespace

bool startStreamOnDemand(const std::string& app, const std::string& name, IOnDemandStreams::Done done) {
    IOnDemandStreams* onDemand = installed().onDemand;
    if (onDemand == nullptr) return false;
    const std::string key = app + "/" + name;
    StreamCreationGate& gate = StreamCreationGate::getInstance();
    if (!gate.join(key, std::move(done))) return true;  // told with the creation in flight
    // What may wait long in a creation is the cluster centre's answer, hence the job's kind.
    const bool queued =
        BlockingJobPool::shared().submit([onDemand, app, name] { createOnDemand(*onDemand, app, name); },
                                         BlockingJobPool::Kind::kClusterNode);
    if (!queued) {
        static RateLimitedLog busyLog(1000);
        if (const std::optional<uint64_t> heldBack = busyLog.due()) {
            logWarn("the blocking job queue is full: the stream %s is not made for its players (%llu more since "
                    "the last such line)",
                    key.c_str(), static_cast<unsigned long long>(*heldBack));
        }
        gate.finish(key, false);
    }
    return true;
}
