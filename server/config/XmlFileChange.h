#pragma once

#include "common/XmlFilePublish.h"

#include <functional>
#include <string>

class TiXmlElement;

// The whole change of a configuration file that the server rewrites (conf/liveinfo.xml,
// conf/vodinfo.xml); loading is SettingsFile.h, publishing common/XmlFilePublish.h.

// A configuration file's whole change: under configMutex, loadSettingsForRewrite (a missing file starts
// with `rootName`, a broken one is refused), `change` on the root element and saveXmlAtomically (mode
// 0644). True when the change was saved; false when the file could not be read or saved, or `change`
// declined (returned false): the file is then as it was. The caller re-reads its store afterwards, with
// the mutex released.
[[nodiscard]] bool changeConfigFile(const std::string& path, const char* rootName, const char* what,
                                    const std::function<bool(TiXmlElement& root)>& change);
