#pragma once

#include <string>
#include <sys/types.h>

class TiXmlDocument;

// Loading and publishing of the XML files that the programs read and rewrite whole: the settings files
// of conf/, the record index, the recording manager's schedule and started tasks, the transcoding plans.
// The callers hold the file's own guard (a mutex, the record index's lock file) around a load for a
// change and its save.
//
// A file that is there but cannot be opened or read now (too many open files, an I/O error, a folder
// in its place) is not damaged: it is never set aside nor written over, since the file may hold
// everything and only this attempt failed. Only a file read whole that does not parse, or has no root
// element, is damaged.

enum class XmlFileState {
    Loaded,      // parsed, with a root element
    Missing,     // no such file
    Unreadable,  // there, but it cannot be opened or read now, or is no regular file
    Damaged,     // read whole, but it does not parse or has no root element
};

struct XmlFileLoad {
    XmlFileState state = XmlFileState::Missing;
    // Why it is not Loaded, to follow the path in a log line: "is missing", "cannot be opened: Too many
    // open files", "cannot be read: Input/output error", "is not a regular file", "is empty", "has no
    // root element", "does not parse (line 2, column 39: Error reading Attributes.)".
    std::string reason;
};

// Loads `path` as TiXmlDocument::LoadFile does, but hands TinyXML only a regular file, opened without
// waiting: TinyXML sizes its buffer by seeking to the end of what it opened, which for a folder is the
// largest offset there is (the allocation ends the process), and a FIFO would hold the caller until a
// writer comes. A damaged file leaves in `document` what TinyXML parsed before the error.
[[nodiscard]] XmlFileLoad loadXmlFile(TiXmlDocument& document, const std::string& path);

// What a change does with a file that is missing or damaged.
enum class DamagedXmlFile {
    // The program's own file: a missing file starts a new document whose root element is `rootName`; a
    // damaged one is moved aside to the first free name of ".bak", ".bak.1", ... (never replacing an
    // earlier one), with one WARN line, and a new document is started.
    SetAsideAndStartAnew,
    // Another program's file: the change is not made, and nothing is logged.
    LeaveAlone,
};

// Loads `path` for a change. True when `document` holds a root element to change and save. False, and the
// caller must not save, when the file cannot be read now (one ERROR line naming `what`, the file and the
// reason: the change is refused and the file left exactly as it is), when a damaged file cannot be
// moved aside (one ERROR line), or when `damaged` is LeaveAlone and the file is missing or damaged.
[[nodiscard]] bool loadXmlForChange(TiXmlDocument& document, const std::string& path, const char* rootName,
                                    const char* what, DamagedXmlFile damaged = DamagedXmlFile::SetAsideAndStartAnew);

// Publishes the document as TinyXML prints it through a temporary file and a rename (writeFileAtomically);
// false, with one error line naming `what`, when that fails.
[[nodiscard]] bool saveXmlAtomically(const TiXmlDocument& document, const std::string& path, mode_t mode,
                                     const char* what);
