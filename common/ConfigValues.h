#pragma once

#include <string>

class TiXmlElement;

// How the configuration files turn texts into values. Each attribute of the channel and settings files
// has its own historic rule for flags ("exactly true" or "anything but false"), and the files in the
// field rely on those asymmetries, so every reader names the rule it applies.
namespace configvalues {

// The decimal prefix of a text as C's atoi reads it (leading blanks, an optional sign, digits up to the
// first other character; 0 when there are none), clamped to the int range instead of overflowing.
int decimalPrefix(const char* text);

// Reads the attribute into `field` only when it is present (rule T).
void readText(const TiXmlElement& element, const char* name, std::string& field);
// Reads the decimal prefix of the attribute into `field` only when it is present (rule I).
void readInt(const TiXmlElement& element, const char* name, int& field);
// True exactly when the attribute is "true"; an absent attribute gives false (rule B=).
bool exactlyTrue(const TiXmlElement& element, const char* name);
// False exactly when the attribute is "false"; an absent attribute gives `whenAbsent` (rule B≠).
bool notFalse(const TiXmlElement& element, const char* name, bool whenAbsent);

// How the writers spell a flag: "true" or "false".
inline const char* flagText(bool value) { return value ? "true" : "false"; }

// The text of the first child element of that name, or null when there is no such child or it has no
// text (an element without text counts as absent).
const char* childText(const TiXmlElement& parent, const char* name);

}  // namespace configvalues
