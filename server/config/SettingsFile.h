#pragma once

#include <string>

class TiXmlDocument;

// The settings files that the server reads and the administration rewrites whole (conf/liveinfo.xml,
// conf/vodinfo.xml, conf/startup.xml, conf/security.xml). A file that is there but cannot be read (it
// cannot be opened, does not parse or has no root element) is broken: it is never rewritten, since the
// new file would hold only what the change adds and every other setting of the old one would be lost.
// A missing file is not broken.

enum class SettingsFileLoad { Loaded, Missing, Broken };

// Loads the file for reading. A broken one gets one ERROR line naming the file and why (for a parse
// error, TinyXML's line, column and description); the caller then goes on as without the file.
SettingsFileLoad loadSettingsFile(TiXmlDocument& document, const std::string& path);

// Loads the file for a rewrite. A missing one starts a document whose root element is `rootName`, or,
// when `rootName` is null, is refused like a broken one. A refusal is false, with one ERROR line naming
// `what`, the file and why; the caller must then leave the file as it is. Safe from any thread; the
// caller holds the file's own guard (configMutex) from here to the save.
[[nodiscard]] bool loadSettingsForRewrite(TiXmlDocument& document, const std::string& path, const char* rootName,
                                          const char* what);
