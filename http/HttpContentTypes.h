#pragma once

#include <string>

// The Content-Type of a file the HTTP port serves as it is, by the ending of its name (any case):
// browsers refuse module scripts and style sheets without their type, and players look at it. "" for
// an ending not in the table; the reply then names no type.
const char* contentTypeOfFile(const std::string& path);
