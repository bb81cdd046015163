#pragma once

#include <string>

// Texts of the outgoing requests (transfer engine, single sign-on, cluster centre), kept in one place.

// A text as a JSON string literal, quotes included. The request bodies keep the spacing their peers
// have always been sent, so they are assembled by hand, but every value pasted into them goes through
// the JSON writer: a quote or a backslash can no longer break a body.
std::string jsonQuoted(const std::string& text);
