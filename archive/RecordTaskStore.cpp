/*
 * Keeps the started-task file and an in-memory copy of its items behind one mutex. add and remove
 * change the file through changeFile and then reload it, and getTasks returns a copy. load treats
 * an unreadable file differently from one that is otherwise not loaded: the first keeps the last
 * tasks, the second empties them.
 */
#include "archive/RecordTaskStore.h"

#include "archive/ScheduleFile.h"
#include "common/Log.h"
#include "common/XmlFilePublish.h"

#include <tinyxml.h>

#include <functional>

namespace {

const char kWhat[] = "started tasks";

std::string attributeText(const TiXmlElement& element, const char* name) {
    const char* value = element.Attribute(name);
    return value == nullptr ? "" : value;
}

// Loads, changes and publishes the file (the store's mutex held); a file that cannot be read now is
// left as it is (loadXmlForChange logs why).
void changeFile(const std::string& path, const std::function<void(TiXmlElement& root)>& change) {
    TiXmlDocument document;
    if (!loadXmlForChange(document, path, "root", kWhat)) return;
    change(*document.RootElement());
    (void)saveXmlAtomically(document, path, 0644, kWhat);
}

}  // namespace

RecordTaskStore::RecordTaskStore(std::string path) : path_(std::move(path)) {
    // load is only called with mutex_ held, the constructor included.
    std::lock_guard<std::mutex> lock(mutex_);
    (void)load();
}

bool RecordTaskStore::reload() {
    std::lock_guard<std::mutex> lock(mutex_);
    return load();
}

void RecordTaskStore::add(const std::string& liveId, const RecordTask& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    changeFile(path_, [&](TiXmlElement& root) {
        // Only the schedule fields are written; name, recordDate and the flags are not stored.
        TiXmlElement item("item");
        item.SetAttribute("liveId", liveId);
        item.SetAttribute("id", task.id);
        item.SetAttribute("startTime", task.startTime);
        item.SetAttribute("endTime", task.endTime);
        item.SetAttribute("daysOfWeek", task.daysOfWeek);
        for (const auto& [name, value] : task.parameters) item.SetAttribute(name, value);
        root.InsertEndChild(item);
    });
    (void)load();
}

void RecordTaskStore::remove(const std::string& liveId) {
    std::lock_guard<std::mutex> lock(mutex_);
    changeFile(path_, [&](TiXmlElement& root) {
        for (TiXmlElement* item = root.FirstChildElement("item"); item != nullptr; item = item->NextSiblingElement()) {
            if (attributeText(*item, "liveId") != liveId) continue;
            // RemoveChild deletes the item, so the return leaves the loop before the freed item's
            // next sibling would be read; only the first item of that liveId goes.
            root.RemoveChild(item);
            return;
        }
    });
    (void)load();
}

std::vector<RecordTask> RecordTaskStore::getTasks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can use it without the lock.
    return tasks_;
}

bool RecordTaskStore::load() {
    TiXmlDocument document;
    const XmlFileLoad loaded = loadXmlFile(document, path_);
    // Only an unreadable file keeps tasks_; any other state that is not Loaded clears them and
    // still counts as success.
    if (loaded.state == XmlFileState::Unreadable) {
        logError("%s: %s %s: the tasks are kept as last read", kWhat, path_.c_str(), loaded.reason.c_str());
        return false;
    }
    tasks_.clear();
    if (loaded.state != XmlFileState::Loaded) return true;
    for (const TiXmlElement* item = document.RootElement()->FirstChildElement("item"); item != nullptr;
         item = item->NextSiblingElement()) {
        RecordTask task;
        task.liveId = attributeText(*item, "liveId");
        task.id = attributeText(*item, "id");
        task.startTime = attributeText(*item, "startTime");
        task.endTime = attributeText(*item, "endTime");
        task.daysOfWeek = attributeText(*item, "daysOfWeek");
        task.parameters = extraParametersOf(*item);
        tasks_.push_back(std::move(task));
    }
    return true;
}
