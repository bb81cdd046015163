/*
 * Feeds scripted media to file-playing streams in tests. The constructor saves the current play
 * services and installs a copy whose VOD source factory looks an item's path up among the scripts
 * registered by add, counts the open, and returns a ScriptedSource over a copy of that script;
 * paths never added get null. The destructor puts the saved services back. ScriptedSource turns
 * one frame into a message per nextMessage call until the script runs out.
 */
#include "tests/streams/ScriptedFiles.h"

#include "media/MediaMessages.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "netlib/ClientFileCharge.h"
#include "streams/MessageInput.h"
#include "tests/streams/StreamTestSupport.h"

#include <filesystem>
#include <memory>

namespace {

// Its "file" counts with the item's client from the source's making to its end, as a reader's own
// descriptor does.
class ScriptedSource : public IVodMessageSource {
public:
    ScriptedSource(std::vector<ScriptedFiles::Frame> frames, std::shared_ptr<ClientFiles> client)
        : frames_(std::move(frames)) {
        charge_.chargeOwn(std::move(client));
    }
    RTMPMessage* nextMessage() override {
        if (next_ >= frames_.size()) return nullptr;
        const ScriptedFiles::Frame& frame = frames_[next_++];
        // A 1-based index cut to a byte, so the frames' payloads differ: the third carries 3, and
        // the 256th wraps to 0.
        const uint8_t mark = static_cast<uint8_t>(next_);
        std::unique_ptr<BaseMessage> body;
        switch (frame.kind) {
        case 'A':
            body = audioMessage({0xAF, 0x01, mark}, frame.timestamp);
            break;
        case 'D':
            body.reset(new NotifyMessage("\x02\x00\x0aonMetaData", 13));
            body->setTimestamp(frame.timestamp);
            break;
        // 'K' and every other kind, 'I' included, become video; only 'K' gets the key-frame byte
        // 0x17.
        default:
            body = videoMessage({static_cast<uint8_t>(frame.kind == 'K' ? 0x17 : 0x27), 0x01, mark}, frame.timestamp);
        }
        auto* envelope = new RTMPMessage();
        envelope->setBody(body.release());
        return envelope;
    }
    int seek(int) override { return 0; }

private:
    std::vector<ScriptedFiles::Frame> frames_;
    size_t next_ = 0;
    ClientFileCharge charge_;
};

}  // namespace

ScriptedFiles::ScriptedFiles() : previous_(playServices()) {
    PlayServices services = previous_;
    services.vodSources = [this](PlayItem* item) -> std::unique_ptr<IVodMessageSource> {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = scripts_.find(item->path);
        if (found == scripts_.end()) return nullptr;
        ++opened_[item->path];
        // Each open copies the script, so reopening a path plays it again from its first frame.
        return std::make_unique<ScriptedSource>(found->second, item->client);
    };
    installPlayServices(services);
}

ScriptedFiles::~ScriptedFiles() { installPlayServices(previous_); }

std::string ScriptedFiles::add(const std::string& name, std::vector<Frame> frames) {
    const std::string full = folder_.file(name);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    testsupport::writeWholeFile(full, "");
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[full] = std::move(frames);
    return full;
}

int ScriptedFiles::opened(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_[folder_.file(name)];
}

std::vector<ScriptedFiles::Frame> ScriptedFiles::clip(int durationMs, int frameMs, int keyEveryMs) {
    std::vector<Frame> frames;
    for (int t = 0; t < durationMs; t += frameMs) {
        frames.push_back({t % keyEveryMs == 0 ? 'K' : 'I', t});
        // Audio is skipped once its halfway time reaches the duration: clip(2000) gives video at 0
        // to 1900 (keys at 0 and 1000) and audio at 50 to 1950, 40 messages, while clip(250) drops
        // the audio at 250.
        if (t + frameMs / 2 < durationMs) frames.push_back({'A', t + frameMs / 2});
    }
    return frames;
}
