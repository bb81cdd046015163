#pragma once

#include "common/XmlFilePublish.h"

#include <functional>
#include <string>

class TiXmlElement;

// The whole change of a configuration file that the server rewrites (conf/liveinfo.xml,
// conf/vodinfo.xml); loading and publishing are common/XmlFilePublish.h.

// A configuration file's whole change: under configMutex, loadXmlForChange, `change` on the root element
// and saveXmlAtomically (mode 0644). The caller re-reads its store afterwards, with the mutex released.
void changeConfigFile(const std::string& path, const char* rootName, const char* what,
                      const std::function<void(TiXmlElement& root)>& change);
