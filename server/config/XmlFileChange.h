#pragma once

#include "common/XmlFilePublish.h"

#include <functional>
#include <string>

class TiXmlElement;

// The whole change of a configuration file that the server rewrites (conf/liveinfo.xml,
// conf/vodinfo.xml); loading and publishing are common/XmlFilePublish.h.

// A configuration file's whole change: under configMutex, loadXmlForChange, `change` on the root element
// and saveXmlAtomically (mode 0644). True when the change was saved; false when the file could not be
// loaded or saved, or `change` declined (returned false): the file is then as it was. The caller re-reads
// its store afterwards, with the mutex released.
[[nodiscard]] bool changeConfigFile(const std::string& path, const char* rootName, const char* what,
                                    const std::function<bool(TiXmlElement& root)>& change);
