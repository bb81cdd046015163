#include "streams/PlayListBroadcastStream.h"

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "media/MediaMessages.h"
#include "media/Message.h"
#include "media/RTMPMessage.h"
#include "platform/Clock.h"
#include "streams/StreamServices.h"
#include "streams/StreamTaskPool.h"

#include <algorithm>

namespace {

// After a file item is paused, the item switched to starts this much later (its player may still hand
// over the message it holds, and the timeline goes on from the last one sent).
constexpr int64_t kPauseAfterFileMs = 1000;

bool isNotify(const BaseMessage* message) { return message->kind() == MessageKind::kNotify; }

int secondsSinceMidnight() {
    const std::tm now = platform::localNow();
    return now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;
}

// Whether the item's daily window holds `now` (signed 32-bit, as configured: a missing duration makes
// the window empty, a missing scheduled time starts it a second before midnight).
bool inWindow(const PlayListEntrySettings& item, int now) {
    return item.scheduledTime <= now && now < int64_t(item.scheduledTime) + item.duration;
}

}  // namespace

PlayListBroadcastStream::PlayListBroadcastStream(int listType) : m_listType(listType) {}

bool PlayListBroadcastStream::start() {
    if (!ClientBroadcastStream::start()) return false;
    std::lock_guard<std::mutex> lock(m_schedulerMutex);
    if (m_stopping || m_schedulerTask) return true;
    m_schedulerTask = streamTaskPool().schedule([this] { return schedulerStep(); });
    return true;
}

PlayListBroadcastStream::~PlayListBroadcastStream() {
    close();
    m_holds.waitUntilReleased();  // the steps of stopped file players use the members of this class
    logDebug("Delete PlayListBroadcastStream");
    logDebug("Exit Delete PlayListBroadcastStream");
}

void PlayListBroadcastStream::close() {
    {
        std::lock_guard<std::mutex> lock(m_schedulerMutex);
        if (m_stopping) return;
        m_stopping = true;
    }
    logDebug("Close PlayListBroadcastStream");
    // The scheduler and the players end before the stream closes: a scheduler pass still running would
    // otherwise give the closed stream new outputs that nothing ends.
    PacedTaskPool::TaskRef scheduler;
    {
        std::lock_guard<std::mutex> lock(m_schedulerMutex);
        scheduler = m_schedulerTask;
    }
    streamTaskPool().cancel(scheduler);
    std::vector<std::unique_ptr<PlayListEntry>> items;
    PacedTaskPool::TaskRef pendingSwitch;
    {
        std::lock_guard<std::mutex> lock(m_itemsMutex);
        m_itemsClosed = true;
        items.swap(m_items);
        for (auto& removed : m_removedItems) items.push_back(std::move(removed));
        m_removedItems.clear();
        m_playing = false;
        pendingSwitch = std::move(m_switchTask);
    }
    streamTaskPool().cancel(pendingSwitch);
    items.clear();  // each stops its player
    removeLiveSource();
    ClientBroadcastStream::close();
    logDebug("Exit Close PlayListBroadcastStream");
}

void PlayListBroadcastStream::pushMessage(BaseMessage* message) {
    if (message == nullptr || isNotify(message)) return;
    const int64_t offset = m_timestampOffset.load();
    if (offset != -1) {
        message->setTimestamp(static_cast<int32_t>(static_cast<uint32_t>(message->getTimestamp()) +
                                                   static_cast<uint32_t>(offset)));
    }
    // The highest timestamp sent, which the next item or repeat goes on from: audio and video
    // interleave, so the last one sent may be behind the other kind.
    const int32_t sent = message->getTimestamp();
    int64_t highest = m_lastTimestamp.load();
    while ((highest == -1 || ServerUtil::diffTimestamps(sent, static_cast<int32_t>(highest)) > 0) &&
           !m_lastTimestamp.compare_exchange_weak(highest, sent)) {
    }
    ClientBroadcastStream::pushMessage(message);
}

std::mutex& PlayListBroadcastStream::liveLinkMutex() {
    static std::mutex mutex;
    return mutex;
}

bool PlayListBroadcastStream::leadsHere(ClientBroadcastStream* source) const {
    // Each play-list channel holds its source, so a source met on the way is still there; a chain longer
    // than any sensible configuration counts as a cycle.
    constexpr int kMostHops = 32;
    ClientBroadcastStream* next = source;
    for (int hop = 0; next != nullptr; ++hop) {
        if (next == this || hop == kMostHops) return true;
        auto* channel = dynamic_cast<PlayListBroadcastStream*>(next);
        next = channel != nullptr ? channel->m_liveSource.load() : nullptr;
    }
    return false;
}

PlayListBroadcastStream::LiveLink PlayListBroadcastStream::setLiveSource(std::shared_ptr<ClientBroadcastStream> source) {
    std::shared_ptr<ClientBroadcastStream> letGo;  // after the lock: letting go may hand it to deferred deletion
    std::lock_guard<std::mutex> link(liveLinkMutex());
    if (leadsHere(source.get())) return LiveLink::kLeadsBack;
    // Off the source it was on first, so that no delivery of that one sees the new source's state.
    ClientBroadcastStream::leaveAnyStream(&m_liveConsumer);
    m_liveSource = source.get();
    m_liveFirstTimestamp = -1;
    const bool joined = source->subscribe(&m_liveConsumer);
    if (!joined) m_liveSource = nullptr;
    letGo = std::move(m_heldLiveSource);
    if (joined) m_heldLiveSource = std::move(source);
    return joined ? LiveLink::kJoined : LiveLink::kSourceClosed;
}

void PlayListBroadcastStream::removeLiveSource() {
    std::shared_ptr<ClientBroadcastStream> letGo;
    std::lock_guard<std::mutex> link(liveLinkMutex());
    // Through the subscription record, never the pointer: the source may have closed meanwhile.
    ClientBroadcastStream::leaveAnyStream(&m_liveConsumer);
    m_liveSource = nullptr;
    letGo = std::move(m_heldLiveSource);
}

void PlayListBroadcastStream::LiveSourceConsumer::pushMessage(RTMPMessage* message, int liveId) {
    IConsumer::pushMessage(message, liveId);
    auto* body = message ? dynamic_cast<PayloadMessage*>(message->getBody()) : nullptr;
    if (body == nullptr) return;
    if (m_channel.m_liveFirstTimestamp < 0) {
        m_channel.m_liveFirstTimestamp = timelineTimestamp();
        // The source is the stream delivering this message, so it exists while it is used here.
        if (ClientBroadcastStream* source = m_channel.m_liveSource.load()) {
            CodecHeaders headers = source->codecHeaders(true);
            if (headers.videoConfiguration) {
                logDebug("send the decode configuration data ");
                m_channel.pushMessage(headers.videoConfiguration.get());
            }
            if (headers.keyFrame) {
                logDebug("send the key frame data");
                m_channel.pushMessage(headers.keyFrame.get());
            }
            if (headers.audioConfiguration) {
                logDebug("send audio decoder configuration");
                m_channel.pushMessage(headers.audioConfiguration.get());
            }
        }
    }
    // The source's message is shared with its other consumers: the channel gets one of its own over
    // the same payload, at the channel's time.
    std::unique_ptr<PayloadMessage> own(sharingPayloadOf(*body));
    own->setTimestamp(static_cast<int32_t>(static_cast<uint32_t>(timelineTimestamp()) -
                                           static_cast<uint32_t>(m_channel.m_liveFirstTimestamp.load())));
    m_channel.pushMessage(own.get());
}

PlayListEntry* PlayListBroadcastStream::findItemLocked(int id) {
    for (auto& item : m_items) {
        if (item->m_settings.id == id) return item.get();
    }
    return nullptr;
}

void PlayListBroadcastStream::setItems(std::vector<PlayListEntrySettings> list) {
    std::lock_guard<std::mutex> lock(m_itemsMutex);
    for (size_t i = m_items.size(); i-- > 0;) {
        PlayListEntry& item = *m_items[i];
        auto kept = std::find_if(list.begin(), list.end(),
                                 [&](const PlayListEntrySettings& entry) { return entry.id == item.m_settings.id; });
        if (kept != list.end()) {
            item.m_settings.duration = kept->duration;
            item.m_settings.scheduledTime = kept->scheduledTime;
            list.erase(kept);
            continue;
        }
        m_removedItems.push_back(std::move(m_items[i]));
        m_items.erase(m_items.begin() + static_cast<long>(i));
    }
    for (PlayListEntrySettings& entry : list) {
        if (findItemLocked(entry.id) != nullptr) continue;
        ServerUtil::replaceAll(entry.value, "\\", "/");
        m_items.emplace_back(new PlayListEntry(entry, *this));
    }
}

void PlayListBroadcastStream::switchLive(const PlayListEntrySettings& wanted) {
    PacedTaskPool::TaskRef replaced;
    {
        std::lock_guard<std::mutex> lock(m_itemsMutex);
        if (m_itemsClosed) return;
        bool pausedAny = false;
        bool pausedFile = false;
        for (auto& item : m_items) {
            if (item->m_settings.id == wanted.id || !item->isRunning()) continue;
            item->pauseOrStop();
            pausedAny = true;
            pausedFile = pausedFile || item->isFile();
        }
        if (findItemLocked(wanted.id) == nullptr) {
            PlayListEntrySettings entry = wanted;
            ServerUtil::replaceAll(entry.value, "\\", "/");
            m_items.emplace_back(new PlayListEntry(entry, *this));
        }
        const uint64_t number = ++m_switchNumber;
        replaced = std::move(m_switchTask);
        if (pausedFile) {
            // The rest of the switch is a step a second later: neither this caller nor the item mutex
            // waits through the pause, and the scheduler leaves the items alone meanwhile.
            m_switchPending = true;
            m_switchTask = streamTaskPool().schedule(
                [this, id = wanted.id, number] {
                    finishSwitch(id, number);
                    return int64_t(-1);
                },
                kPauseAfterFileMs);
        } else {
            if (pausedAny) continueTimeline();
            m_switchPending = false;
            startSwitchTargetLocked(wanted.id);
        }
    }
    // An earlier switch still waiting is out of date: this one decides (its step does nothing).
    streamTaskPool().cancel(replaced);
}

void PlayListBroadcastStream::finishSwitch(int id, uint64_t number) {
    std::lock_guard<std::mutex> lock(m_itemsMutex);
    if (m_itemsClosed || number != m_switchNumber) return;
    m_switchPending = false;
    continueTimeline();
    startSwitchTargetLocked(id);
}

void PlayListBroadcastStream::startSwitchTargetLocked(int id) {
    PlayListEntry* target = findItemLocked(id);
    if (target == nullptr) return;  // deleted by an edit meanwhile
    if (target->isRunning()) {
        target->resumeOrStart();
    } else {
        target->start();
    }
}

int64_t PlayListBroadcastStream::schedulerStep() {
    {
        std::lock_guard<std::mutex> lock(m_schedulerMutex);
        if (m_stopping) return -1;
    }
    try {
        schedulerPass();
    } catch (const std::exception& error) {
        logWarn("play-list scheduler of %s: %s", getKey().c_str(), error.what());
        return -1;
    }
    return m_timings.playListPassMs;
}

void PlayListBroadcastStream::schedulerPass() {
    const int now = secondsSinceMidnight();
    std::lock_guard<std::mutex> lock(m_itemsMutex);
    if (m_switchPending) return;  // the switch's own step starts the next item
    for (auto& removed : m_removedItems) {
        if (m_playing && removed->isRunning()) {
            continueTimeline();
            m_playing = false;
        }
    }
    m_removedItems.clear();  // each stops its player
    for (auto& item : m_items) {
        if (m_playing && item->isRunning() && item->isRefused()) {
            item->stop();
            continueTimeline();
            m_playing = false;
            continue;  // the next item takes over
        }
        if (m_playing) {
            if (m_listType == 4 && item->isRunning() && !inWindow(item->m_settings, now)) {
                item->stop();
                continueTimeline();
                m_playing = false;
            }
            continue;
        }
        const bool qualifies =
            !item->isRefused() && ((m_listType == 4 && inWindow(item->m_settings, now)) || m_listType == 5);
        if (!qualifies) continue;
        item->stop();  // a player left from before ends first
        continueTimeline();
        item->start();
        m_playing = true;
        if (m_outputsDown) {
            rebuildOutputs();
            m_outputsDown = false;
        }
    }
    if (!m_playing) takeOutputsDown();
}

void PlayListBroadcastStream::takeOutputsDown() {
    removeTsOutput(1);
    removeTsOutput(0);
    setForwardUrls({});
    setOutputs({});
    m_outputsDown = true;
}

void PlayListBroadcastStream::rebuildOutputs() {
    ILiveChannels* channels = streamServices().liveChannels;
    ChannelOutputs outputs;
    if (channels == nullptr || !channels->findOutputsById(liveId(), &outputs)) return;
    removeTsOutput(0);
    if (outputs.enableTS) addTsOutput(0, outputs.tsAddress);
    if (outputs.enableHLS) {
        removeTsOutput(1);
        addTsOutput(1, getApp() + "/" + getName());
    }
    setForwardUrls(outputs.forwardUrls);
    setOutputs(outputs.outputs);
}
