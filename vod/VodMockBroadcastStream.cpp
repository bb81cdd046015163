#include "vod/VodMockBroadcastStream.h"

#include "common/Log.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "platform/Clock.h"
#include "streams/MessageInput.h"
#include "vod/VodFileProvider.h"

#include <unistd.h>

#include <exception>
#include <memory>

namespace {

// A step that has to wait runs again this much later than the next message needs, so that one step
// hands on a quarter of a second of media instead of one message.
constexpr int64_t kWakeUpBatchMs = 250;

// A play item of the file that hands out the file's own metadata.
std::unique_ptr<PlayItem> fileItem(const std::string& path) {
    auto item = std::make_unique<PlayItem>();
    item->type = PlayItem::kVodFile;
    item->path = path;
    item->generateMetadata = false;
    return item;
}

std::unique_ptr<IVodMessageSource> fileSource(PlayItem* item) { return std::make_unique<VodFileProvider>(item); }

MessageInput inputOf(PlayItem* item) { return MessageInput(item, fileSource); }

}  // namespace

VodMockBroadcastStream::VodMockBroadcastStream(std::string path) : path_(std::move(path)) { m_keepsJoinState = false; }

VodMockBroadcastStream::~VodMockBroadcastStream() { StopPlay(); }

void VodMockBroadcastStream::preload() {
    std::unique_ptr<PlayItem> item = fileItem(path_);
    MessageInput input = inputOf(item.get());
    for (int i = 0; i < kPreloadMessages; ++i) {
        std::unique_ptr<RTMPMessage> envelope(input.pullMessage());
        if (!envelope) break;
        pushMessage(envelope->getBody());
    }
    restartTimeline();
}

void VodMockBroadcastStream::StartPlay(std::function<void()> atEnd) {
    StopPlay();  // a running or ended play is cancelled first: each start plays from the beginning
    atEnd_ = std::move(atEnd);
    firstMediaTime_ = -1;
    startTick_ = -1;
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        alive_ = true;
    }
    auto playback = std::make_shared<Playback>();
    task_ = PacedTaskPool::shared().schedule([this, playback]() -> int64_t {
        try {
            return playStep(*playback);
        } catch (const std::exception& error) {
            logWarn("VodMockBroadcastStream: playing %s failed: %s", path_.c_str(), error.what());
        }
        return finishPlay(false);
    });
}

void VodMockBroadcastStream::StopPlay() {
    logDebug("Enter VodMockBroadcastStream.StopPlay");
    // Returns once a step in progress has finished; the file's input goes with the task.
    PacedTaskPool::shared().cancel(task_);
    task_.reset();
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        alive_ = false;
    }
    restartTimeline();
    logDebug("Exit VodMockBroadcastStream.StopPlay");
}

bool VodMockBroadcastStream::isPlaying() {
    std::lock_guard<std::mutex> lock(runMutex_);
    return alive_;
}

int64_t VodMockBroadcastStream::pace(const BaseMessage& message) {
    const int64_t now = platform::nowMs();
    if (startTick_ < 0) startTick_ = now;
    if (firstMediaTime_ < 0) firstMediaTime_ = message.getTimestamp();
    const int64_t media = message.getTimestamp() - firstMediaTime_;
    const int64_t wall = now - startTick_;
    return media > wall + kLeadMs ? media - wall - kLeadMs : 0;
}

int64_t VodMockBroadcastStream::playStep(Playback& playback) {
    if (!playback.input) {
        if (::access(path_.c_str(), F_OK) != 0) {
            logError("file %s doesn't exist!", path_.c_str());
            return finishPlay(false);
        }
        playback.item = fileItem(path_);
        playback.input = std::make_unique<MessageInput>(playback.item.get(), fileSource);
    }
    for (;;) {
        std::unique_ptr<RTMPMessage> envelope = std::move(playback.held);
        if (!envelope) envelope.reset(playback.input->pullMessage());
        if (!envelope) return finishPlay(true);
        const int64_t wait = pace(*envelope->getBody());
        if (wait > 0) {
            playback.held = std::move(envelope);
            return wait + kWakeUpBatchMs;
        }
        pushMessage(envelope->getBody());
    }
}

int64_t VodMockBroadcastStream::finishPlay(bool ended) {
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        alive_ = false;
    }
    if (ended && atEnd_) atEnd_();
    return -1;
}
