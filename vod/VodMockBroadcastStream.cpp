#include "vod/VodMockBroadcastStream.h"

#include "common/ClosedOnDisk.h"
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

// A play item of the file that hands out the file's own metadata, whose reader counts with `client`.
std::unique_ptr<PlayItem> fileItem(const std::string& path, std::shared_ptr<ClientFiles> client) {
    auto item = std::make_unique<PlayItem>();
    item->type = PlayItem::kVodFile;
    item->path = path;
    item->generateMetadata = false;
    item->client = std::move(client);
    return item;
}

std::unique_ptr<IVodMessageSource> fileSource(PlayItem* item) { return std::make_unique<VodFileProvider>(item); }

MessageInput inputOf(PlayItem* item) { return MessageInput(item, fileSource); }

}  // namespace

VodMockBroadcastStream::VodMockBroadcastStream(std::string path, std::shared_ptr<ClientFiles> client)
    : path_(std::move(path)), client_(std::move(client)) {
    m_keepsJoinState = false;
}

VodMockBroadcastStream::~VodMockBroadcastStream() { StopPlay(); }

void VodMockBroadcastStream::preload() {
    std::unique_ptr<PlayItem> item = fileItem(path_, client_);
    MessageInput input = inputOf(item.get());
    for (int i = 0; i < kPreloadMessages; ++i) {
        std::unique_ptr<RTMPMessage> envelope(input.pullMessage());
        if (!envelope) break;
        pushMessage(envelope->getBody());
    }
    restartTimeline();
}

void VodMockBroadcastStream::StartPlay(std::function<void()> atEnd, std::function<void()> notAnswering) {
    StopPlay();  // a running or ended play ends first: each start plays from the beginning
    auto made = std::make_unique<Playback>();
    made->play = ++plays_;
    made->path = path_;
    made->atEnd = std::move(atEnd);
    made->item = fileItem(path_, client_);
    // Held by the steps, which StopPlay may let go of on the owner's thread: closed on the disk threads.
    std::shared_ptr<Playback> playback = closedOnDisk(path_, std::move(made));
    {
        std::lock_guard<std::mutex> lock(control_->mutex);
        control_->current = playback->play;
        control_->alive = true;
    }
    auto step = [this, control = control_, playback]() -> int64_t {
        try {
            return playStep(this, *control, *playback);
        } catch (const std::exception& error) {
            logWarn("VodMockBroadcastStream: playing %s failed: %s", playback->path.c_str(), error.what());
        }
        return finishPlay(*control, *playback, false);
    };
    PacedTaskPool::GiveUp giveUp;
    if (notAnswering) {
        giveUp.gaveUp = [control = control_, play = playback->play, notAnswering = std::move(notAnswering)] {
            givenUp(*control, play, notAnswering);
        };
        giveUp.firstStep = "a play's first read of the file";
    }
    task_ = PacedTaskPool::shared().scheduleAfterOnDisk(nullptr, path_, std::move(step), 0, std::move(giveUp));
}

void VodMockBroadcastStream::givenUp(PlayControl& control, uint64_t play, const std::function<void()>& notAnswering) {
    std::lock_guard<std::mutex> lock(control.mutex);
    if (control.current != play) return;
    // The step that still waits for its disk finds its play ended and hands nothing on when it returns; the
    // disk threads logged the give-up, once for the file system.
    control.current = 0;
    control.alive = false;
    // Under the lock, as atEnd: a StopPlay that has returned keeps the owner from hearing of it.
    notAnswering();
}

void VodMockBroadcastStream::StopPlay() {
    logDebug("Enter VodMockBroadcastStream.StopPlay");
    {
        // Waits only for a message being handed on; a step still reading finds its play ended.
        std::lock_guard<std::mutex> lock(control_->mutex);
        control_->current = 0;
        control_->alive = false;
    }
    PacedTaskPool::shared().stop(task_);
    task_.reset();
    restartTimeline();
    logDebug("Exit VodMockBroadcastStream.StopPlay");
}

bool VodMockBroadcastStream::isPlaying() {
    std::lock_guard<std::mutex> lock(control_->mutex);
    return control_->alive;
}

int64_t VodMockBroadcastStream::pace(Playback& playback, const BaseMessage& message) {
    const int64_t now = platform::nowMs();
    if (playback.startTick < 0) playback.startTick = now;
    if (playback.firstMediaTime < 0) playback.firstMediaTime = message.getTimestamp();
    const int64_t media = message.getTimestamp() - playback.firstMediaTime;
    const int64_t wall = now - playback.startTick;
    return media > wall + kLeadMs ? media - wall - kLeadMs : 0;
}

int64_t VodMockBroadcastStream::playStep(VodMockBroadcastStream* stream, PlayControl& control, Playback& playback) {
    if (!playback.input) {
        if (::access(playback.path.c_str(), F_OK) != 0) {
            logError("file %s doesn't exist!", playback.path.c_str());
            return finishPlay(control, playback, false);
        }
        playback.input = std::make_unique<MessageInput>(playback.item.get(), fileSource);
    }
    for (;;) {
        std::unique_ptr<RTMPMessage> envelope = std::move(playback.held);
        if (!envelope) envelope.reset(playback.input->pullMessage());
        if (!envelope) return finishPlay(control, playback, true);
        std::lock_guard<std::mutex> lock(control.mutex);
        if (control.current != playback.play) return -1;  // stopped while reading: dropped
        const int64_t wait = pace(playback, *envelope->getBody());
        if (wait > 0) {
            playback.held = std::move(envelope);
            return wait + kWakeUpBatchMs;
        }
        stream->pushMessage(envelope->getBody());
    }
}

int64_t VodMockBroadcastStream::finishPlay(PlayControl& control, const Playback& playback, bool ended) {
    std::lock_guard<std::mutex> lock(control.mutex);
    if (control.current != playback.play) return -1;
    control.alive = false;
    // Under the lock: a StopPlay that has returned keeps the owner from hearing of this play's end.
    if (ended && playback.atEnd) playback.atEnd();
    return -1;
}
