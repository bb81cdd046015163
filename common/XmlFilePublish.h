#pragma once

#include <string>
#include <sys/types.h>

class TiXmlDocument;

// Loading and publishing of the XML files that the programs rewrite whole (the record index, the
// recording manager's started tasks; the settings files of conf/ are published here too, but loaded by
// the server's own settings loader, which never sets a broken file aside). The callers hold the file's
// own guard (a mutex, the record index's lock file) around both calls.

// Loads `path` as TiXmlDocument::LoadFile does, but hands it only a regular file: TinyXML sizes its
// buffer by seeking to the end of what it opened, which for a folder is the largest offset there is (the
// allocation ends the process), and a FIFO would hold the caller until a writer comes. False for anything
// else, as for a file that does not parse.
[[nodiscard]] bool loadXmlFile(TiXmlDocument& document, const std::string& path);

// Loads `path` for a change. A missing file starts a new document whose root element is `rootName`. A
// file that does not parse (or has no root element) is kept aside as path + ".bak" and a new document
// is started, so its content is never written over; false, with one error line naming `what`, when it
// cannot be kept aside: the caller must then not save.
[[nodiscard]] bool loadXmlForChange(TiXmlDocument& document, const std::string& path, const char* rootName,
                                    const char* what);

// Publishes the document as TinyXML prints it through a temporary file and a rename (writeFileAtomically);
// false, with one error line naming `what`, when that fails.
[[nodiscard]] bool saveXmlAtomically(const TiXmlDocument& document, const std::string& path, mode_t mode,
                                     const char* what);
