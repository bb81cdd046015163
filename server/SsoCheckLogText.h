#pragma once

#include <string>

// A URL as it may appear in the log: without user-info and query, where passwords and tokens travel.
// (Used by the SSO check and the transfer-engine requests; a candidate for the common string helpers.)
std::string urlForLog(const std::string& url);
