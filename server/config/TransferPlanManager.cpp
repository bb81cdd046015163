#include "server/config/TransferPlanManager.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/AtomicFileWrite.h"
#include "server/core/RootFolder.h"
#include "server/config/TranscodeElementLayout.h"
#include "common/TranscodeSettingsReading.h"
#include "common/TranscodeSettingsWriting.h"
#include "common/XmlFilePublish.h"

#include <tinyxml.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kPlanElement = "plan";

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
    plans_.clear();
    TiXmlDocument document;
    if (!loadXmlFile(document, path_) || document.RootElement() == nullptr) return;
    for (TiXmlElement* plan = firstPlan(document.RootElement()); plan != nullptr;
         plan = plan->NextSiblingElement()) {
        plans_.push_back(readPlan(*plan));
    }
}

bool TransferPlanManager::addPlan(const std::string& jsonBody) {
    TransferPlan plan;
    if (!plan.fromJson(jsonBody)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        long long largest = 1;
        for (const TransferPlan& existing : plans_) {
            // Capped so that one more stays representable, however large a stored id is.
            largest = std::max(largest, std::min(decimalPrefix(existing.id.c_str()), LLONG_MAX - 1));
        }
        TiXmlDocument document;
        openForChange(document);
        TiXmlElement element(kPlanElement);
        element.SetAttribute("id", std::to_string(largest + 1));
        element.SetAttribute("name", plan.name);
        setTranscodeAttributes(element, plan, kAddedOutputAttributes);
        document.RootElement()->InsertEndChild(element);
        save(document);
    }
    load();
    return true;
}

bool TransferPlanManager::editPlan(const std::string& jsonBody) {
    TransferPlan plan;
    if (!plan.fromJson(jsonBody)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        TiXmlDocument document;
        openForChange(document);
        if (TiXmlElement* element = findPlan(document.RootElement(), plan.id)) {
            // SetAttribute keeps an existing attribute in its place and appends a missing one.
            element->SetAttribute("name", plan.name);
            setTranscodeAttributes(*element, plan, kEditedOutputAttributes);
        }
        save(document);
    }
    load();
    return true;
}

bool TransferPlanManager::deletePlan(const std::string& id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        TiXmlDocument document;
        openForChange(document);
        TiXmlElement* root = document.RootElement();
        if (TiXmlElement* element = findPlan(root, id)) root->RemoveChild(element);
        save(document);
    }
    load();
    return true;
}

std::string TransferPlanManager::toJsonText() {
    load();
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value array;  // null when there are no plans, as the listing has always answered
    for (const TransferPlan& plan : plans_) array.append(plan.toJson());
    return ::toJsonText(array);
}

void TransferPlanManager::openForChange(TiXmlDocument& document) {
    if (access(path_.c_str(), F_OK) == 0) {
        if (loadXmlFile(document, path_) && document.RootElement() != nullptr) return;
        const std::string backup = path_ + ".bak";
        if (std::rename(path_.c_str(), backup.c_str()) == 0) {
            logWarn("transfer plans: %s does not parse, kept as %s", path_.c_str(), backup.c_str());
        } else {
            logError("transfer plans: cannot keep the damaged %s as %s: %s", path_.c_str(), backup.c_str(),
                     std::strerror(errno));
        }
    }
    document = TiXmlDocument();
    document.InsertEndChild(TiXmlElement("root"));
}

bool TransferPlanManager::save(const TiXmlDocument& document) {
    TiXmlPrinter printer;  // prints exactly what TiXmlDocument::SaveFile would write
    document.Accept(&printer);
    if (writeFileAtomically(path_, printer.Str(), 0644)) return true;
    logError("transfer plans: cannot write %s: %s", path_.c_str(), std::strerror(errno));
    return false;
}
