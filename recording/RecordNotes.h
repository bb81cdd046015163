#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

class RecordIndexManager;

// A note beside a recording's file ("<file>.recordnote") that names the record the file should have: the
// server stops while the record index has not yet opened the records of recordings that have started (its
// lock file held by the recording manager, its disk not answering), and their files are written all the
// same, on disks that answer. The next start adds each noted record whose file exists to the index and
// removes the note; a note whose file does not exist is removed with a line, and no record is added.
struct RecordNote {
    std::string id;
    std::string app;
    std::string name;
    std::string file;
    bool append = false;
    std::string createDate;
    std::map<std::string, std::string> metadata;
};

// "<file>.recordnote".
std::string recordNotePathOf(const std::string& file);

// Writes the note beside its file, published in one step (temporary file and rename). False, with an
// ERROR line, when it cannot be written.
bool writeRecordNote(const RecordNote& note);

// For the start, before the unfinished recordings are recovered: the notes under `folders` (the channels'
// data folders, walked whole) are added to `index` as stopped records, which the recovery then finishes.
// A note whose record the index refuses stays for the next start.
void addNotedRecords(RecordIndexManager& index, const std::vector<std::string>& folders);
