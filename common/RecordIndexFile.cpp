#include "common/RecordIndexFile.h"

#include "common/PathJoin.h"
#include "common/RecordIndexLock.h"
#include "common/XmlFilePublish.h"

#include <tinyxml.h>

#include <unistd.h>

namespace {

const char kWhat[] = "record index";

// Loads a whole, parsed index with a root element; false otherwise (the document is then unusable).
bool loadWholeIndex(TiXmlDocument& document, const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0 && loadXmlFile(document, path) && document.RootElement() != nullptr;
}

}  // namespace

RecordIndexPaths recordIndexPathsIn(const std::string& folder) {
    return {joinPath(folder, "recordIndex.xml"), joinPath(folder, "recordIndex_lock")};
}

void readRecordIndexFile(const RecordIndexPaths& paths, const std::function<void(TiXmlElement& root)>& read) {
    RecordIndexLock lock(paths.lock);
    TiXmlDocument document;
    if (!loadWholeIndex(document, paths.index)) {
        document = TiXmlDocument();
        document.InsertEndChild(TiXmlElement("root"));
    }
    read(*document.RootElement());
}

bool editRecordIndexFile(const RecordIndexPaths& paths, DamagedRecordIndex damaged,
                         const std::function<bool(TiXmlElement& root)>& change) {
    RecordIndexLock lock(paths.lock);
    TiXmlDocument document;
    if (damaged == DamagedRecordIndex::StartAnew) {
        if (!loadXmlForChange(document, paths.index, "root", kWhat)) return false;
    } else if (!loadWholeIndex(document, paths.index)) {
        return false;
    }
    if (!change(*document.RootElement())) return false;
    return saveXmlAtomically(document, paths.index, 0644, kWhat);
}

void forEachRecordElement(TiXmlElement& root, const std::function<bool(TiXmlElement& record)>& visit) {
    for (TiXmlElement* record = root.FirstChildElement("record"); record != nullptr;
         record = record->NextSiblingElement()) {
        if (!visit(*record)) return;
    }
}
