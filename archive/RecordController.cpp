/*
 * Runs one scheduling pass over every channel under the table's mutex: it refreshes each channel
 * from GetLiveChannelInfo, asks findDueTask what to do, and sends StopRecord or StartRecord. A
 * successful start adds the task to the started-task store. A successful stop removes the
 * channel's entry, swaps in a pending changed copy or drops a deleted task. A channel left without
 * tasks is erased from the table in the same loop.
 */
#include "archive/RecordController.h"

#include "common/Log.h"
#include "common/SendCommandClient.h"
#include "platform/Clock.h"

RecordController::RecordController(int adminPort, ChannelTable& table, RecordTaskStore& store)
    : adminPort_(adminPort), table_(table), store_(store) {}

std::string RecordController::send(const char* command, const std::string& body) const {
    return SendCommandClient("127.0.0.1", adminPort_).send(command, body.c_str());
}

void RecordController::pass() {
    std::lock_guard<std::mutex> lock(table_.mutex);
    // The iterator moves on through either erase or ++, so erasing the current channel keeps the
    // loop valid.
    for (auto it = table_.channels.begin(); it != table_.channels.end();) {
        const std::string& liveId = it->first;
        RecordChannel& channel = *it->second;
        bool channelEmptied = false;
        // A channel the server does not record by schedule is left alone, even a recording of it.
        if (channel.parseChannelInfo(send("GetLiveChannelInfo", liveId))) {
            RecordTask* task = channel.findDueTask(platform::localNow());
            if (task != nullptr && task->ended && task->recording) {
                channelEmptied = stopRecording(liveId, channel, *task);
            } else if (task != nullptr && !task->ended && !task->recording) {
                startRecording(liveId, channel, *task);
            }
        }
        if (channelEmptied) {
            it = table_.channels.erase(it);
        } else {
            ++it;
        }
    }
}

bool RecordController::stopRecording(const std::string& liveId, RecordChannel& channel, RecordTask& task) {
    const std::string id = task.id;
    if (send("StopRecord", channel.stopRecordBody()) != "ok") {
        logDebug("Stop record id %s liveId %s error", id.c_str(), liveId.c_str());
        return false;  // sent again at the next pass
    }
    logDebug("Stop record id %s liveId %s success", id.c_str(), liveId.c_str());
    // This removes the first item of that liveId in the store, which is the channel's one started
    // task.
    store_.remove(liveId);
    // Both flags are cleared before any swap, so a task that stays can start again when it is next
    // due.
    task.recording = false;
    task.ended = false;
    RecordTask* pending = channel.pendingTask();
    // A pending copy replaces the task only when the ids match; the old task goes first so addTask
    // does not reject the copy as a duplicate.
    if (pending != nullptr && pending->id == id) {
        channel.removeTask(id);
        channel.addTask(channel.takePendingTask());
    } else if (pending == nullptr && task.deleted) {
        channel.removeTask(id);
    }
    // removeTask already clears the pointer when it removed the task; this also clears it when the
    // task stays.
    channel.setCurrentTask(nullptr);
    return channel.empty();
}

void RecordController::startRecording(const std::string& liveId, RecordChannel& channel, RecordTask& task) {
    // Any non-empty reply counts as a start, whereas StopRecord needs exactly "ok".
    if (send("StartRecord", channel.startRecordBody()).empty()) {
        logDebug("Start record id %s liveId %s error", task.id.c_str(), task.liveId.c_str());
        return;  // tried again at the next pass while it is due
    }
    logDebug("Start record id %s liveId %s success", task.id.c_str(), task.liveId.c_str());
    // The store's file is the one scheduledWindowEndAfter reads to find a started window.
    store_.add(liveId, task);
    task.recording = true;
}
