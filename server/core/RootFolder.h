#pragma once

#include <string>

// The media server's program folder, ending with '/'. Every configuration, data, log and dump path is
// this folder followed by a relative name ("conf/startup.xml"). Start-up sets it once, before any other
// thread runs; tests point it at a temporary folder.
const std::string& rootFolder();
void setRootFolder(const std::string& folder);
