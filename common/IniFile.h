#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

// The INI side files shared by the media server and the transfer program (the ".ini" of a split VOD
// file: section "Info" with "duration" and "splitSeconds", and the "Files" entries). The format is their
// contract: sections written in name order (the unnamed one first, without a header), items in file
// order, each preceded by its comment; "#" and ";" start comments. Both LF and CRLF line ends are read;
// CRLF is written, as the files have always been.
//
// Parse problems go to standard error, not to the log, unless the object is told to keep quiet. One
// thread uses an object at a time.

struct IniItem {
    std::string key;
    std::string value;
    std::string comment;  // the comment lines above the item, joined by "\n", or an inline comment
};

struct IniSection {
    std::string name;  // empty for the keys before the first header
    std::string comment;
    std::vector<IniItem> items;
};

class IniFile {
public:
    IniFile();
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // 0 when read; -1 when the file cannot be opened (the name is still kept, so save creates it) or
    // holds a missing "]", a repeated section or a line longer than 1 MiB. The sections read before a
    // fatal error stay in the model.
    int load(const std::string& fileName);
    int save();
    // Writes a temporary file next to the target and renames it over the target, so that a crash never
    // leaves half a file. 0, or -1 when the file cannot be written.
    int saveAs(const std::string& fileName);
    // 0 and the first matching item's value and comment; -1 (outputs unchanged) when missing.
    int getValue(const std::string& section, const std::string& key, std::string& value, std::string& comment) const;
    // A non-empty comment is stored with a leading "#". An existing item gets the new value and comment.
    int setValue(const std::string& section, const std::string& key, const std::string& value,
                 const std::string& comment);
    // Loads report nothing: for callers that feed malformed files on purpose (the fuzz target).
    void keepQuiet() { quiet_ = true; }

private:
    void release();
    // A parse problem for standard error, unless quiet.
    void report(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    IniSection* getSection(const std::string& name) const;
    bool isComment(const std::string& line) const;

    std::map<std::string, std::unique_ptr<IniSection>> sections_;  // ordered by name in byte order
    std::string fileName_;
    std::vector<std::string> commentPrefixes_;
    bool quiet_ = false;
};
