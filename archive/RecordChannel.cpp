/*
 * Holds one channel's tasks by id, with a raw pointer to the current task and an optional pending
 * replacement, and applies the schedule rule. Each pass, the controller refreshes the channel's
 * server settings with parseChannelInfo, asks findDueTask what to do, and uses the two body
 * builders for StopRecord and StartRecord.
 */
#include "archive/RecordChannel.h"

#include "common/JsonText.h"

#include <json/value.h>

void RecordChannel::addTask(std::unique_ptr<RecordTask> task) {
    // With a duplicate id the first task stays and the new one is destroyed here.
    if (task == nullptr || hasTask(task->id)) return;
    // The id is copied first so the map key does not refer to the task being moved.
    const std::string id = task->id;
    tasks_.emplace(id, std::move(task));
}

void RecordChannel::removeTask(const std::string& id) {
    auto found = tasks_.find(id);
    if (found == tasks_.end()) return;
    // A task whose start failed may still be current when it leaves the schedule.
    if (current_ == found->second.get()) current_ = nullptr;
    tasks_.erase(found);
}

RecordTask* RecordChannel::findTask(const std::string& id) const {
    auto found = tasks_.find(id);
    return found == tasks_.end() ? nullptr : found->second.get();
}

RecordTask* RecordChannel::findDueTask(const std::tm& now) {
    // The current task keeps the channel. When ended it is returned to be stopped. While due and
    // recording it gives nothing to do. While due and not recording it is returned to be started
    // or retried. Once its window closes while it records, it is marked ended. Otherwise it is let
    // go.
    if (current_ != nullptr) {
        RecordTask& task = *current_;
        if (task.ended) return &task;  // its recording is still to be stopped
        if (task.isDue(now)) {
            if (task.recording) return nullptr;
            task.recordDate = recordDateText(now);
            return &task;
        }
        if (task.recording) {
            task.ended = true;
            return &task;
        }
        current_ = nullptr;
    }
    // Nothing runs: the due task with the smallest id starts.
    for (auto& [id, task] : tasks_) {
        if (!task->isDue(now)) continue;
        task->recordDate = recordDateText(now);
        current_ = task.get();
        return current_;
    }
    return nullptr;
}

bool RecordChannel::parseChannelInfo(const std::string& reply) {
    Json::Value info;
    if (!parseJsonText(reply, info)) return false;
    if (!info.isObject()) {
        info = Json::Value(Json::objectValue);  // a JSON value of another kind has no members
    }
    const Json::Value& type = info["recordType"];
    const Json::Value& enabled = info["recordEnabled"];
    const Json::Value& app = info["appName"];
    const Json::Value& stream = info["name"];
    // Members of the wrong type fall back to 0, false and "".
    recordType = type.isInt() ? type.asInt() : 0;
    recordEnabled = enabled.isBool() && enabled.asBool();
    appName = app.isString() ? app.asString() : "";
    name = stream.isString() ? stream.asString() : "";
    // For example, recordEnabled true with recordType 2 stores both but returns false, so the
    // controller leaves the channel alone.
    return recordEnabled && recordType == 1;
}

std::string RecordChannel::stopRecordBody() const {
    Json::Value body(Json::objectValue);
    body["appName"] = appName;
    body["name"] = name;
    return toJsonText(body);
}

std::string RecordChannel::startRecordBody() const {
    if (current_ == nullptr) return "";
    const RecordTask& task = *current_;
    std::string startText;
    // The colons are dropped, so "08:30:00" becomes "083000".
    for (char c : task.startTime) {
        if (c != ':') startText += c;
    }
    // With no task name, appName "live" and name "cam1", the file name is "[live_cam1]_" followed
    // by recordDate and "083000".
    const std::string recordFile = task.name.empty()
                                       ? "[" + appName + "_" + name + "]_" + task.recordDate + startText
                                       : task.name + "_" + task.recordDate + startText;
    Json::Value body(Json::objectValue);
    body["appName"] = appName;
    body["name"] = name;
    for (const auto& [parameter, value] : task.parameters) body[parameter] = value;
    // recordFile is set last, so it wins over any parameter of that name.
    body["recordFile"] = recordFile;
    return toJsonText(body);
}

RecordChannel& ChannelTable::channelOf(const std::string& liveId) {
    // operator[] inserts a null entry for a new liveId, which is then filled.
    std::unique_ptr<RecordChannel>& channel = channels[liveId];
    if (channel == nullptr) channel = std::make_unique<RecordChannel>();
    return *channel;
}
