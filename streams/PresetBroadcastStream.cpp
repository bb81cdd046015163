#include "streams/PresetBroadcastStream.h"

#include "common/Log.h"
#include "streams/ClientBroadcastStreamManager.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<ClientBroadcastStream*>& presetStream() {
    static std::atomic<ClientBroadcastStream*> stream{nullptr};
    return stream;
}

}  // namespace

ClientBroadcastStream* PresetBroadcastStream::current() { return presetStream().load(); }

bool PresetBroadcastStream::createOnce(const std::string& path) {
    static std::mutex creation;
    std::lock_guard<std::mutex> lock(creation);
    if (presetStream().load() != nullptr) return false;
    // Never deleted: players anywhere may hold it until the process ends.
    auto* stream = new PresetBroadcastStream();
    stream->setFiles(path);
    stream->start();
    presetStream() = stream;
    ClientBroadcastStreamManager::getInstance().setPresetStream(stream);
    logInfo("the preset stream plays %s", path.c_str());
    return true;
}
