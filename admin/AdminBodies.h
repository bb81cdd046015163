#pragma once

#include <json/value.h>

#include <string>

// The JSON bodies of the settings commands, read with type checks: a body that is not a JSON object, or
// whose member has another type than the one named here, is refused (false, outputs untouched), as a
// body that is not JSON is. An absent member reads as the empty text or false.

// SetSSOConfiguration: "url", "headerName" (strings).
[[nodiscard]] bool readSsoBody(const std::string& body, std::string& url, std::string& headerName);
// SetCrossDomainAccessInfo: "allow" (boolean), "domain" (string).
[[nodiscard]] bool readCrossDomainBody(const std::string& body, bool& allow, std::string& domain);
// SetAccessPolicyInfo: "allowIP" (boolean), "domains" (string).
[[nodiscard]] bool readAccessPolicyBody(const std::string& body, bool& allowIP, std::string& domains);
// SetTimeUploadRecord: "date" and "time" (strings), joined by one space.
[[nodiscard]] bool readTimeUploadBody(const std::string& body, std::string& dateAndTime);

// One member of a body object, strictly typed: true with `out` set (empty or false when absent or null),
// false when the member has another type.
[[nodiscard]] bool readTextMember(const Json::Value& object, const char* key, std::string& out);
[[nodiscard]] bool readFlagMember(const Json::Value& object, const char* key, bool& out);

// Whether the text holds a NUL byte or another control character (names and paths never do).
[[nodiscard]] bool hasControlCharacter(const std::string& text);
