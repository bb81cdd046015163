#pragma once

#include <json/value.h>

#include <string>

// The one JSON writer of the programs: compact, members in ascending key order, raw UTF-8, and a
// newline at the end.
std::string toJsonText(const Json::Value& value);

// Parses a JSON text from outside; false (and `out` untouched) when it is not valid JSON.
bool parseJsonText(const std::string& text, Json::Value& out);
