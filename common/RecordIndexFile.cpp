/*
 * Reads and edits the record index XML under its lock file. The public read and edit take a
 * RecordIndexLock for the whole call and hand over to the Held variants. Those load the file, give
 * its root to a callback and, for an edit, save it atomically. A read never fails outward:
 * anything but a clean load becomes an empty root. An edit saves only when both the load and the
 * callback succeed.
 */
#include "common/RecordIndexFile.h"

#include "common/DiskWriterPool.h"
#include "common/Log.h"
#include "common/PathJoin.h"
#include "common/RecordIndexLock.h"
#include "common/XmlFilePublish.h"

#include <tinyxml.h>

namespace {

const char kWhat[] = "record index";

}  // namespace

RecordIndexPaths recordIndexPathsIn(const std::string& folder) {
    return {joinPath(folder, "recordIndex.xml"), joinPath(folder, "recordIndex_lock")};
}

void readRecordIndexFile(const RecordIndexPaths& paths, const std::string& step,
                         const std::function<void(TiXmlElement& root)>& read) {
    // The lock lives until return, so the load and the callback both run while it is held.
    RecordIndexLock lock(paths.lock, step);
    readHeldRecordIndexFile(paths, read);
}

bool editRecordIndexFile(const RecordIndexPaths& paths, const std::string& step, DamagedRecordIndex damaged,
                         const std::function<bool(TiXmlElement& root)>& change) {
    RecordIndexLock lock(paths.lock, step);
    return editHeldRecordIndexFile(paths, damaged, change);
}

void readHeldRecordIndexFile(const RecordIndexPaths& paths, const std::function<void(TiXmlElement& root)>& read) {
    DiskWriterPool::holdIfStalled(paths.index);  // a test's index on a disk that does not answer
    TiXmlDocument document;
    const XmlFileLoad load = loadXmlFile(document, paths.index);
    if (load.state != XmlFileState::Loaded) {
        if (load.state == XmlFileState::Unreadable) {
            logError("%s: %s %s: it reads as empty this time", kWhat, paths.index.c_str(), load.reason.c_str());
        }
        // The partly parsed document is thrown away, so a truncated file never yields some of its
        // records.
        document = TiXmlDocument();
        document.InsertEndChild(TiXmlElement("root"));
    }
    read(*document.RootElement());
}

bool editHeldRecordIndexFile(const RecordIndexPaths& paths, DamagedRecordIndex damaged,
                             const std::function<bool(TiXmlElement& root)>& change) {
    DiskWriterPool::holdIfStalled(paths.index);  // a test's index on a disk that does not answer
    TiXmlDocument document;
    const DamagedXmlFile ifDamaged = damaged == DamagedRecordIndex::StartAnew ? DamagedXmlFile::SetAsideAndStartAnew
                                                                            : DamagedXmlFile::LeaveAlone;
    if (!loadXmlForChange(document, paths.index, "root", kWhat, ifDamaged)) return false;
    // A false from change skips the save, so a callback that finds nothing to alter leaves the
    // file untouched.
    if (!change(*document.RootElement())) return false;
    return saveXmlAtomically(document, paths.index, 0644, kWhat);
}

void forEachRecordElement(TiXmlElement& root, const std::function<bool(TiXmlElement& record)>& visit) {
    for (TiXmlElement* record = root.FirstChildElement("record"); record != nullptr;
         record = record->NextSiblingElement()) {
        if (!visit(*record)) return;
    }
}
