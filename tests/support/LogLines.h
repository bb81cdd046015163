#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// Whether one line of the text (a log) holds every one of the parts, in that order: for lines whose
// counts or figures between the parts a test does not know.
bool hasLineWith(const std::string& text, const std::vector<std::string>& parts);

// The lines of the text that hold every one of the parts, in that order.
std::vector<std::string> linesWith(const std::string& text, const std::vector<std::string>& parts);

// How often the part stands in the text (a log), counted without overlap.
size_t occurrences(const std::string& text, const std::string& part);

}  // namespace testsupport
