#pragma once

#include <string>

// URLs as they may appear in the log and on the console: passwords and tokens travel in the user-info
// and the query, so both are left out.

// One URL without user-info and query.
std::string urlForLog(const std::string& url);

// A text that may hold URLs anywhere (a job's JSON, a command line): every "scheme://..." in it is shown
// as urlForLog shows it; a URL ends at a quote, a blank or the end of the text. The rest stays as it is.
std::string textWithUrlsForLog(const std::string& text);
