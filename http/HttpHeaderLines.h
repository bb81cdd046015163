#pragma once

#include <string_view>
#include <vector>

// Reading the lines of an HTTP header, a request's or a reply's, without copying them.

// The non-empty lines of a header, without their line ends: the first line, then one per field.
std::vector<std::string_view> headerLines(std::string_view header);
// Whether the header line is the field of that name, in any case ("connection: close" is a Connection
// field).
bool isFieldNamed(std::string_view line, std::string_view name);
