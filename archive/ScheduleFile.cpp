/*
 * Turns the schedule XML into tasks keyed by id, taking each task's fields from its element's
 * attributes. Tasks whose names could not be part of a file name are dropped. Also supplies the
 * stat-based stamp that the watcher compares to notice a new version of the file.
 */
#include "archive/ScheduleFile.h"

#include "common/Log.h"
#include "common/XmlFilePublish.h"

#include <tinyxml.h>

#include <sys/stat.h>

namespace {

std::string attributeText(const TiXmlElement& element, const char* name) {
    const char* value = element.Attribute(name);
    // A missing attribute gives "", so a task without a name attribute gets an empty name, and
    // isUsableTaskName accepts it.
    return value == nullptr ? "" : value;
}

// The name goes into the recording's file name on the server.
bool isUsableTaskName(const std::string& name) {
    // Any ".." is refused, even inside a name such as "a..b" that is not a path component.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
        return false;
    }
    for (unsigned char c : name) {
        // Only bytes 0x00 to 0x1f and DEL are refused; bytes of 0x80 and above, as in UTF-8 names,
        // pass.
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::unique_ptr<RecordTask> taskOf(const TiXmlElement& element) {
    auto task = std::make_unique<RecordTask>();
    task->id = attributeText(element, "id");
    task->liveId = attributeText(element, "liveId");
    task->name = attributeText(element, "name");
    task->startTime = attributeText(element, "startTime");
    task->endTime = attributeText(element, "endTime");
    task->daysOfWeek = attributeText(element, "daysOfWeek");
    task->parameters = extraParametersOf(element);
    return task;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> extraParametersOf(const TiXmlElement& element) {
    std::vector<std::pair<std::string, std::string>> parameters;
    for (const TiXmlAttribute* attribute = element.FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next()) {
        // "m_" may appear anywhere in the name: "item_m_1" counts, "mode" does not.
        if (std::string(attribute->Name()).find("m_") == std::string::npos) continue;
        // The size is checked before adding, so at most kMaxParameters are kept and the loop stops
        // at the next match.
        if (parameters.size() == RecordTask::kMaxParameters) break;
        parameters.emplace_back(attribute->Name(), attribute->Value());
    }
    return parameters;
}

std::optional<std::map<std::string, std::unique_ptr<RecordTask>>> readScheduleFile(const std::string& path,
                                                                                  std::string& why) {
    std::map<std::string, std::unique_ptr<RecordTask>> tasks;
    TiXmlDocument document;
    XmlFileLoad loaded = loadXmlFile(document, path);
    if (loaded.state == XmlFileState::Unreadable) {
        why = std::move(loaded.reason);
        return std::nullopt;
    }
    // A parse error is not special: what the parser delivered up to it counts.
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr) return tasks;
    // NextSiblingElement() takes no name, so after the first "record" every following element
    // counts, whatever its tag.
    for (const TiXmlElement* element = root->FirstChildElement("record"); element != nullptr;
         element = element->NextSiblingElement()) {
        std::unique_ptr<RecordTask> task = taskOf(*element);
        if (!isUsableTaskName(task->name)) {
            logWarn("task id %s liveId %s refused: its name cannot be part of a file name", task->id.c_str(),
                    task->liveId.c_str());
            continue;
        }
        const std::string id = task->id;
        // emplace leaves an existing key as it is, so a later duplicate id is freed with its
        // unique_ptr.
        tasks.emplace(id, std::move(task));  // the first of two with the same id stays
    }
    return tasks;
}

FileStamp fileStamp(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    // The stamp is nanoseconds since the epoch; for example, 1 s plus 500000000 ns gives
    // 1500000000. st_mtim is the POSIX nanosecond modification time.
    return {static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec, status.st_ino};
}
