#include "server/config/TransferPlanManager.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "server/core/RootFolder.h"
#include "server/config/TranscodeElementLayout.h"
#include "common/TranscodeSettingsReading.h"
#include "common/TranscodeSettingsWriting.h"
#include "common/XmlFilePublish.h"

#include <tinyxml.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

const char* const kPlanElement = "plan";
const char kWhat[] = "transfer plans";

// The decimal prefix of a plan's id (leading blanks and a sign allowed), 0 without digits.
long long decimalPrefix(const char* text) {
    return text == nullptr ? 0 : std::strtoll(text, nullptr, 10);
}

TransferPlan readPlan(const TiXmlElement& element) {
    TransferPlan plan;
    if (const char* id = element.Attribute("id")) plan.id = id;
    if (const char* name = element.Attribute("name")) plan.name = name;
    readTranscodeAttributes(element, XmlFlagRule::kNotFalse, plan);
    return plan;
}

// The plan elements: from the first "plan" child on, every following sibling element, whatever its
// name, as the file has always been read.
TiXmlElement* firstPlan(TiXmlElement* root) { return root->FirstChildElement(kPlanElement); }

// The largest value among 1 and the decimal values of the plans' ids, capped so that one more stays
// representable, however large a stored id is. Taken from the file being changed, so that a list that
// could not be read at the last load never makes an id that the file already holds.
long long largestId(TiXmlElement* root) {
    long long largest = 1;
    for (TiXmlElement* plan = firstPlan(root); plan != nullptr; plan = plan->NextSiblingElement()) {
        largest = std::max(largest, std::min(decimalPrefix(plan->Attribute("id")), LLONG_MAX - 1));
    }
    return largest;
}

TiXmlElement* findPlan(TiXmlElement* root, const std::string& id) {
    for (TiXmlElement* plan = firstPlan(root); plan != nullptr; plan = plan->NextSiblingElement()) {
        const char* planId = plan->Attribute("id");
        if (planId != nullptr && id == planId) return plan;
    }
    return nullptr;
}

}  // namespace

TransferPlanManager& TransferPlanManager::getInstance() {
    static TransferPlanManager instance(rootFolder() + "conf/transferPlan.xml");
    return instance;
}

TransferPlanManager::TransferPlanManager(std::string path) : path_(std::move(path)) { load(); }

void TransferPlanManager::load() {
    std::lock_guard<std::mutex> lock(mutex_);
    TiXmlDocument document;
    const XmlFileLoad loaded = loadXmlFile(document, path_);
    if (loaded.state == XmlFileState::Unreadable) {
        // Not a file without plans: the list stays as the last read found it.
        logError("%s: %s %s: the plans are listed as last read", kWhat, path_.c_str(), loaded.reason.c_str());
        return;
    }
    plans_.clear();
    if (loaded.state != XmlFileState::Loaded) return;
    for (TiXmlElement* plan = firstPlan(document.RootElement()); plan != nullptr;
         plan = plan->NextSiblingElement()) {
        plans_.push_back(readPlan(*plan));
    }
}

bool TransferPlanManager::addPlan(const std::string& jsonBody) {
    TransferPlan plan;
    if (!plan.fromJson(jsonBody)) return false;
    bool saved = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        TiXmlDocument document;
        if (!loadXmlForChange(document, path_, "root", kWhat)) return false;
        TiXmlElement* root = document.RootElement();
        TiXmlElement element(kPlanElement);
        element.SetAttribute("id", std::to_string(largestId(root) + 1));
        element.SetAttribute("name", plan.name);
        setTranscodeAttributes(element, plan, kAddedOutputAttributes);
        root->InsertEndChild(element);
        saved = saveXmlAtomically(document, path_, 0644, kWhat);
    }
    load();
    return saved;
}

bool TransferPlanManager::editPlan(const std::string& jsonBody) {
    TransferPlan plan;
    if (!plan.fromJson(jsonBody)) return false;
    bool saved = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        TiXmlDocument document;
        if (!loadXmlForChange(document, path_, "root", kWhat)) return false;
        if (TiXmlElement* element = findPlan(document.RootElement(), plan.id)) {
            // SetAttribute keeps an existing attribute in its place and appends a missing one.
            element->SetAttribute("name", plan.name);
            setTranscodeAttributes(*element, plan, kEditedOutputAttributes);
        }
        saved = saveXmlAtomically(document, path_, 0644, kWhat);
    }
    load();
    return saved;
}

bool TransferPlanManager::deletePlan(const std::string& id) {
    bool saved = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        TiXmlDocument document;
        if (!loadXmlForChange(document, path_, "root", kWhat)) return false;
        TiXmlElement* root = document.RootElement();
        if (TiXmlElement* element = findPlan(root, id)) root->RemoveChild(element);
        saved = saveXmlAtomically(document, path_, 0644, kWhat);
    }
    load();
    return saved;
}

std::string TransferPlanManager::toJsonText() {
    load();
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value array;  // null when there are no plans, as the listing has always answered
    for (const TransferPlan& plan : plans_) array.append(plan.toJson());
    return ::toJsonText(array);
}
