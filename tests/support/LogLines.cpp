/*
 * Splits text at newlines and keeps the lines that hold the parts in order, each part searched
 * only after the end of the one before it. occurrences counts one part across the whole text.
 */
#include "tests/support/LogLines.h"

namespace testsupport {

namespace {

bool holdsInOrder(const std::string& line, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts) {
        at = line.find(part, at);
        if (at == std::string::npos) return false;
        // Searching on from the end of the match stops the next part from reusing its characters:
        // parts "ab" then "b" do not match the line "ab".
        at += part.size();
    }
    return true;
}

}  // namespace

std::vector<std::string> linesWith(const std::string& text, const std::vector<std::string>& parts) {
    std::vector<std::string> found;
    for (size_t start = 0; start < text.size();) {
        const size_t newline = text.find('\n', start);
        const size_t end = newline == std::string::npos ? text.size() : newline;
        std::string line = text.substr(start, end - start);
        if (holdsInOrder(line, parts)) found.push_back(std::move(line));
        // A text that ends in a newline ends the loop here with no empty last line, and an empty
        // text gives no lines at all.
        start = end + 1;
    }
    return found;
}

bool hasLineWith(const std::string& text, const std::vector<std::string>& parts) {
    return !linesWith(text, parts).empty();
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace testsupport
