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

// A play item of the file that hands out the file's own metadata.
std::unique_ptr<PlayItem> fileItem(const std::string& path) {
    auto item = std::make_unique<PlayItem>();
    item->type = PlayItem::kVodFile;
    item->path = path;
    item->generateMetadata = false;
    return item;
}

MessageInput inputOf(PlayItem* item) {
    return MessageInput(item, [](PlayItem* forItem) { return std::make_unique<VodFileProvider>(forItem); });
}

}  // namespace

VodMockBroadcastStream::VodMockBroadcastStream(std::string path) : path_(std::move(path)) {}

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
    StopPlay();  // a running or ended play thread is joined first: each start plays from the beginning
    atEnd_ = std::move(atEnd);
    firstMediaTime_ = -1;
    startTick_ = -1;
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        running_ = true;
        alive_ = true;
    }
    try {
        thread_ = std::thread([this] {
            const bool ended = playFile();
            {
                std::lock_guard<std::mutex> lock(runMutex_);
                alive_ = false;
            }
            if (ended && atEnd_) atEnd_();
        });
    } catch (const std::system_error& error) {
        logError("VodMockBroadcastStream: no play thread for %s: %s", path_.c_str(), error.what());
        std::lock_guard<std::mutex> lock(runMutex_);
        running_ = false;
        alive_ = false;
    }
}

void VodMockBroadcastStream::StopPlay() {
    logDebug("Enter VodMockBroadcastStream.StopPlay");
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        running_ = false;
    }
    runWake_.notify_all();
    if (thread_.joinable()) thread_.join();
    restartTimeline();
    logDebug("Exit VodMockBroadcastStream.StopPlay");
}

bool VodMockBroadcastStream::isPlaying() {
    std::lock_guard<std::mutex> lock(runMutex_);
    return alive_;
}

bool VodMockBroadcastStream::sleepUnlessStopped(int64_t milliseconds) {
    std::unique_lock<std::mutex> lock(runMutex_);
    runWake_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !running_; });
    return running_;
}

int64_t VodMockBroadcastStream::pace(const BaseMessage& message) {
    const int64_t now = platform::nowMs();
    if (startTick_ < 0) startTick_ = now;
    if (firstMediaTime_ < 0) firstMediaTime_ = message.getTimestamp();
    const int64_t media = message.getTimestamp() - firstMediaTime_;
    const int64_t wall = now - startTick_;
    return media > wall + kLeadMs ? media - wall - kLeadMs : 0;
}

bool VodMockBroadcastStream::playFile() {
    try {
        if (::access(path_.c_str(), F_OK) != 0) {
            logError("file %s doesn't exist!", path_.c_str());
            return false;
        }
        std::unique_ptr<PlayItem> item = fileItem(path_);
        MessageInput input = inputOf(item.get());
        while (std::unique_ptr<RTMPMessage> envelope{input.pullMessage()}) {
            const int64_t wait = pace(*envelope->getBody());
            if (wait > 0 && !sleepUnlessStopped(wait)) return false;
            {
                std::lock_guard<std::mutex> lock(runMutex_);
                if (!running_) return false;
            }
            pushMessage(envelope->getBody());
        }
        std::lock_guard<std::mutex> lock(runMutex_);
        return running_;
    } catch (const std::exception& error) {
        logWarn("VodMockBroadcastStream: playing %s failed: %s", path_.c_str(), error.what());
        return false;
    }
}
