/*
 * Reads configuration attributes from TinyXML elements under fixed rules: an absent attribute
 * leaves its field untouched, numbers take strtoll's decimal prefix clamped to int, and flags
 * compare exactly against "true" or "false", case included.
 */
#include "common/ConfigValues.h"

#include <tinyxml.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace configvalues {

int decimalPrefix(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    // strtoll saturates at LLONG_MAX on overflow, which the clamp turns into INT_MAX:
    // "99999999999" reads as 2147483647.
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

void readText(const TiXmlElement& element, const char* name, std::string& field) {
    if (const char* text = element.Attribute(name)) {
        field = text;
    }
}

void readInt(const TiXmlElement& element, const char* name, int& field) {
    if (const char* text = element.Attribute(name)) {
        field = decimalPrefix(text);
    }
}

bool exactlyTrue(const TiXmlElement& element, const char* name) {
    const char* text = element.Attribute(name);
    // "True" or "1" reads as false.
    return text != nullptr && std::strcmp(text, "true") == 0;
}

bool notFalse(const TiXmlElement& element, const char* name, bool whenAbsent) {
    const char* text = element.Attribute(name);
    if (text == nullptr) {
        return whenAbsent;
    }
    // Any other text, "no" or an empty one included, reads as true.
    return std::strcmp(text, "false") != 0;
}

const char* childText(const TiXmlElement& parent, const char* name) {
    const TiXmlElement* child = parent.FirstChildElement(name);
    return child != nullptr ? child->GetText() : nullptr;
}

}  // namespace configvalues
