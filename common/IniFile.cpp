/*
 * Loads an INI file into sections of key=value items, holding comment lines and trailing comments
 * as text attached to the next section or item, lets callers read and change values, and writes
 * the whole structure back with CRLF line ends. load begins with an unnamed section for keys
 * before any header; items keep their file order within a section, and each stored comment is
 * written just above its section or item.
 */
#include "common/IniFile.h"

#include "common/AtomicFileWrite.h"

#include <cstdarg>
#include <cstdio>

namespace {

// A line longer than this without a line end makes load fail rather than grow without bound.
constexpr size_t kMaxLineLength = 1 << 20;

// Space plus the controls from tab to carriage return: tab, line feed, vertical tab, form feed and
// CR.
bool isWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void iniTrimRightChar(std::string& text, char c) {
    while (!text.empty() && text.back() == c) text.pop_back();
}

void iniTrim(std::string& text) {
    size_t first = 0;
    while (first < text.size() && isWhiteSpace(text[first])) ++first;
    size_t end = text.size();
    while (end > first && isWhiteSpace(text[end - 1])) --end;
    text = text.substr(first, end - first);
}

enum class LineResult { Line, End, TooLong };

// The next line with its line end; End at the end of the file.
LineResult readLine(FILE* file, std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
        // The line end is kept, so a last line without one still reads as a Line and only an empty
        // read gives End.
        if (line.size() > kMaxLineLength) return LineResult::TooLong;
    }
    return line.empty() ? LineResult::End : LineResult::Line;
}

}  // namespace

IniFile::IniFile() : commentPrefixes_{"#", ";"} {}

IniFile::~IniFile() = default;

void IniFile::report(const char* format, ...) const {
    if (quiet_) return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

void IniFile::release() {
    fileName_.clear();
    sections_.clear();
}

IniSection* IniFile::getSection(const std::string& name) const {
    auto found = sections_.find(name);
    return found == sections_.end() ? nullptr : found->second.get();
}

bool IniFile::isComment(const std::string& line) const {
    for (const std::string& prefix : commentPrefixes_) {
        if (line.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

int IniFile::load(const std::string& fileName) {
    release();
    fileName_ = fileName;
    FILE* file = std::fopen(fileName.c_str(), "rbe");  // "e": close-on-exec
    if (file == nullptr) return -1;

    auto unnamed = std::make_unique<IniSection>();
    IniSection* current = unnamed.get();
    // Keys before the first header land in the unnamed section "", which saveAs writes without a
    // header line.
    sections_[""] = std::move(unnamed);
    std::string pending;
    std::string line;
    LineResult result;
    while ((result = readLine(file, line)) == LineResult::Line) {
        iniTrimRightChar(line, '\n');
        iniTrimRightChar(line, '\r');
        iniTrim(line);
        bool commentLine = isComment(line);
        if (!commentLine) {
            // A '#' or ';' anywhere in a non-comment line starts a trailing comment, so values
            // cannot hold either: "port=80 # web" stores "port=80" with "# web" added to that
            // item's comment.
            for (char mark : {'#', ';'}) {
                size_t at = line.find(mark);
                if (at == std::string::npos) continue;
                pending += line.substr(at);
                line.resize(at);
            }
            iniTrim(line);
        }
        if (line.empty()) continue;

        if (line[0] == '[') {
            // Reset first, so keys after a header that is then passed over as "[]" cannot land in
            // the previous section.
            current = nullptr;
            size_t close = line.find(']');
            if (close == std::string::npos) {
                std::fclose(file);
                report("%s: a section header lacks its ']'\n", fileName.c_str());
                return -1;
            }
            // Text after ']' is ignored and the name is not trimmed: "[ net ]x" names the section
            // " net ".
            std::string name = line.substr(1, close - 1);
            if (name.empty()) {
                report("%s: an empty section header [] is passed over\n", fileName.c_str());
                continue;
            }
            // A duplicate fails the whole load instead of merging; the sections read so far stay
            // in sections_.
            if (getSection(name) != nullptr) {
                std::fclose(file);
                report("%s: section [%s] appears twice\n", fileName.c_str(), name.c_str());
                return -1;
            }
            auto section = std::make_unique<IniSection>();
            section->name = name;
            section->comment = pending;
            current = section.get();
            sections_[name] = std::move(section);
            pending.clear();
        } else if (commentLine) {
            // Consecutive comment lines are joined with "\n", which saveAs turns into CRLF.
            pending += pending.empty() ? line : "\n" + line;
        } else {
            size_t equals = line.find('=');
            // Keys after an empty section header "[]" belong to no section and are dropped.
            if (equals == std::string::npos || current == nullptr) {
                report("%s: line [%s] is no key=value in a section and is passed over\n", fileName.c_str(), line.c_str());
            } else {
                // Spaces around '=' stay: "a = 1" stores key "a " and value " 1".
                current->items.push_back({line.substr(0, equals), line.substr(equals + 1), pending});
            }
            pending.clear();
        }
    }
    // Comments after the last item are never attached to anything, so a later save drops them.
    std::fclose(file);
    if (result == LineResult::TooLong) {
        report("line too long\n");
        return -1;
    }
    return 0;
}

int IniFile::save() { return saveAs(fileName_); }

int IniFile::saveAs(const std::string& fileName) {
    std::string text;
    for (const auto& entry : sections_) {
        const IniSection& section = *entry.second;
        if (!section.comment.empty()) text += section.comment + "\n";
        if (!section.name.empty()) text += "[" + section.name + "]\n";
        for (const IniItem& item : section.items) {
            if (!item.comment.empty()) text += item.comment + "\n";
            text += item.key + "=" + item.value + "\n";
        }
    }
    // The files have CRLF line ends: comments joined with "\n" inside become CRLF too.
    std::string onDisk;
    onDisk.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        // Every "\n" gets a "\r" in front: "a=1\n" is written as "a=1\r\n".
        if (c == '\n') onDisk += '\r';
        onDisk += c;
    }

    // The whole text is built first and handed over in one call, with mode 0644.
    if (!writeFileAtomically(fileName, onDisk, 0644)) return -1;
    return 0;
}

int IniFile::getValue(const std::string& section, const std::string& key, std::string& value,
                      std::string& comment) const {
    IniSection* found = getSection(section);
    if (found == nullptr) return -1;
    for (const IniItem& item : found->items) {
        // Keys compare exactly, and when a section holds a key twice the first wins; setValue
        // changes that same first item.
        if (item.key == key) {
            value = item.value;
            comment = item.comment;
            return 0;
        }
    }
    return -1;
}

int IniFile::setValue(const std::string& section, const std::string& key, const std::string& value,
                      const std::string& comment) {
    // The first comment prefix ("#" as constructed) goes in front, so comment "note" is stored and
    // saved as "#note"; an empty comment clears an existing one.
    std::string storedComment = comment.empty() ? "" : commentPrefixes_.front() + comment;
    IniSection* target = getSection(section);
    // A missing section is created, so setValue always returns 0.
    if (target == nullptr) {
        auto created = std::make_unique<IniSection>();
        created->name = section;
        target = created.get();
        sections_[section] = std::move(created);
    }
    for (IniItem& item : target->items) {
        if (item.key == key) {
            item.value = value;
            item.comment = storedComment;
            return 0;
        }
    }
    target->items.push_back({key, value, storedComment});
    return 0;
}
