#pragma once

#include <functional>
#include <string>

class TiXmlElement;

// The file access to the record index (recordIndex/recordIndex.xml) that the media server and the
// recording manager share: every read and every edit holds the index's lock file (RecordIndexLock) for
// its whole load, work and save, and an edit publishes the whole file in one step (temporary file and
// rename), so a reader never sees half a file. Blocks while another holder has the lock: never call it
// from an event loop.

// What an edit does with an index that is missing, does not parse or has no root element. An index
// that cannot be opened or read now is neither: an edit is then refused with an ERROR line naming the
// reason, and the file stays as it is.
enum class DamagedRecordIndex {
    // The server's own index: a damaged file is moved aside (".bak", ".bak.1", ... never replacing an
    // earlier one) and a new index is started.
    StartAnew,
    // Another program's view of the server's index: it is never created or replaced; the edit does
    // nothing.
    LeaveAlone,
};

struct RecordIndexPaths {
    std::string index;  // recordIndex.xml
    std::string lock;   // recordIndex_lock beside it
};

// The paths of the index in `folder` (the "recordIndex" folder).
RecordIndexPaths recordIndexPathsIn(const std::string& folder);

// Loads the index under the lock and runs `read` on its root. A missing index, or one that does not
// parse completely, reads as an empty root, so that half a file never yields records; so does one that
// cannot be read now, with an ERROR line naming the reason. `step` names what is done, for the reports of
// those who wait behind it (see RecordIndexLock).
void readRecordIndexFile(const RecordIndexPaths& paths, const std::string& step,
                         const std::function<void(TiXmlElement& root)>& read);

// Loads the index under the lock and runs `change` on its root; the document is published only when
// `change` returns true. False when nothing was saved (nothing changed, the index was left alone or
// could not be read, or the save failed).
[[nodiscard]] bool editRecordIndexFile(const RecordIndexPaths& paths, const std::string& step,
                                       DamagedRecordIndex damaged,
                                       const std::function<bool(TiXmlElement& root)>& change);

// The same two, for a caller that holds the lock file already (an operation run by
// RecordIndexLock::whenHeld).
void readHeldRecordIndexFile(const RecordIndexPaths& paths, const std::function<void(TiXmlElement& root)>& read);
[[nodiscard]] bool editHeldRecordIndexFile(const RecordIndexPaths& paths, DamagedRecordIndex damaged,
                                           const std::function<bool(TiXmlElement& root)>& change);

// The records: the root's first child element named "record" and every element after it among the
// root's children, in document order. `visit` returns false to stop the walk.
void forEachRecordElement(TiXmlElement& root, const std::function<bool(TiXmlElement& record)>& visit);
