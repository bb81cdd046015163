/*
 * Writes and reads the notes that name a record the index has not opened yet. writeRecordNote
 * publishes a note beside its recording's file as key=value lines. At start-up, addNotedRecords
 * walks the channels' folders, parses each note it finds and hands it to
 * RecordIndexManager::addNotedRecord. A note is removed once its record is added, or when the file
 * it names no longer exists. A note that does not parse, that belongs to another file, or whose
 * record the index refuses stays on disk.
 */
#include "recording/RecordNotes.h"

#include "common/AtomicFileWrite.h"
#include "common/Log.h"
#include "common/ServerUtil.h"
#include "common/WholeFile.h"
#include "recording/RecordIndexManager.h"

#include <filesystem>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace {

// Matched at the end of every path found under the walked folders. recordNotePathOf appends it to
// a file's path, so each file has one note path.
const char kNoteEnding[] = ".recordnote";
// A note is a few lines; anything larger is no note of ours.
constexpr size_t kMaxNoteBytes = 64 * 1024;

// One "key=value" line a field, metadata as "meta.<name>=value". Values are single lines: a name or
// path with a line break is not recorded in a note (nor would it be a usable file name).
std::string noteText(const RecordNote& note) {
    // parseNote reads the lines by key, so their order does not matter to it. append is written as
    // true or false and is read back as true only for exactly "true".
    std::string text = "id=" + note.id + "\napp=" + note.app + "\nname=" + note.name + "\nfile=" + note.file +
                       "\nappend=" + (note.append ? "true" : "false") + "\ncreateDate=" + note.createDate + "\n";
    for (const auto& [key, value] : note.metadata) text += "meta." + key + "=" + value + "\n";
    return text;
}

std::optional<RecordNote> parseNote(const std::string& text) {
    RecordNote note;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The line is split at the first '=', so a value may itself contain '='. A line without
        // '=' is skipped, and a key given twice keeps its last value.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "id") note.id = value;
        if (key == "app") note.app = value;
        if (key == "name") note.name = value;
        if (key == "file") note.file = value;
        if (key == "append") note.append = value == "true";
        if (key == "createDate") note.createDate = value;
        // The metadata name is whatever follows "meta.", so "meta.m_title=x" gives
        // metadata["m_title"] = "x".
        if (key.compare(0, 5, "meta.") == 0) note.metadata[key.substr(5)] = value;
    }
    // These four fields are what the index needs to find or open the record; text without any one
    // of them is no note.
    if (note.id.empty() || note.app.empty() || note.name.empty() || note.file.empty()) return std::nullopt;
    return note;
}

bool isSingleLine(const std::string& value) { return value.find('\n') == std::string::npos; }

std::vector<std::string> notesUnder(const std::string& folder) {
    std::vector<std::string> notes;
    std::error_code error;
    namespace fs = std::filesystem;
    // skip_permission_denied and the error code keep an unreadable or missing folder from
    // throwing. The first error, whether at opening or at any step, ends the walk with the notes
    // found so far, and a missing folder gives none.
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const std::string path = walk->path().string();
        const size_t ending = sizeof(kNoteEnding) - 1;
        // The length check keeps the start position passed to compare from wrapping below zero for
        // a path shorter than the ending.
        if (path.size() > ending && path.compare(path.size() - ending, ending, kNoteEnding) == 0) {
            notes.push_back(path);
        }
    }
    return notes;
}

void addNote(RecordIndexManager& index, const std::string& path) {
    std::string text;
    const std::optional<RecordNote> note =
        readFileBytes(path, text, kMaxNoteBytes) ? parseNote(text) : std::optional<RecordNote>();
    // A note that was copied or moved away from its file names a file whose note path is not this
    // one. Such a note is not acted on, and neither is a note that is unreadable, over
    // kMaxNoteBytes or unparsable.
    if (!note || recordNotePathOf(note->file) != path) {
        logWarn("record index: %s is no note of a record: it is left as it is", path.c_str());
        return;
    }
    // The file is checked before the index is asked, so no record is made for a file that is gone.
    // The note is then of no use and is removed.
    if (::access(note->file.c_str(), F_OK) != 0) {
        logWarn("record index: the last stop noted a record of %s/%s for %s, which does not exist: no record is "
                "added",
                note->app.c_str(), note->name.c_str(), note->file.c_str());
        ::unlink(path.c_str());
        return;
    }
    if (!index.addNotedRecord(*note)) return;  // the index said why; the note is tried at the next start
    logInfo("record index: the record of %s/%s for %s, which the index did not answer before the last stop, is "
            "added",
            note->app.c_str(), note->name.c_str(), note->file.c_str());
    ::unlink(path.c_str());
}

}  // namespace

std::string recordNotePathOf(const std::string& file) { return file + kNoteEnding; }

bool writeRecordNote(const RecordNote& note) {
    // Every field and every metadata pair must be a single line, because a line break would start
    // a new key in parseNote. A field that is not a single line stops the note before any folder
    // is made.
    bool plain = isSingleLine(note.id) && isSingleLine(note.app) && isSingleLine(note.name) &&
                 isSingleLine(note.file) && isSingleLine(note.createDate);
    for (const auto& [key, value] : note.metadata) plain = plain && isSingleLine(key) && isSingleLine(value);
    const std::string path = recordNotePathOf(note.file);
    // Before the recorder's writer has made the file's folder, maybe.
    if (plain) ServerUtil::createDirectories(std::filesystem::path(path).parent_path().string());
    // The note is published in one step, so a stop during the write leaves either no note or a
    // whole one.
    if (!plain || !writeFileAtomically(path, noteText(note), 0644)) {
        logError("recording of %s/%s: the note of its record cannot be written beside %s: the file is not listed "
                 "in the record index",
                 note.app.c_str(), note.name.c_str(), note.file.c_str());
        return false;
    }
    return true;
}

void addNotedRecords(RecordIndexManager& index, const std::vector<std::string>& folders) {
    // Folders are walked in the given order and each note is added as it is found. A note that
    // fails does not stop the others.
    for (const std::string& folder : folders) {
        for (const std::string& note : notesUnder(folder)) addNote(index, note);
    }
}
