#pragma once

#include <cstddef>
#include <string>

// How long another user waits for a page of the built server: each GET on a connection of its own, timed
// from connecting to the whole reply.

// The milliseconds one GET of `target` took; -1 when no whole reply with a body of `bodyBytes` came.
double replyMs(int port, const std::string& target, size_t bodyBytes);
// The median of `samples` such GETs, one after the other; -1 when one of them failed.
double medianReplyMs(int port, const std::string& target, size_t bodyBytes, int samples);
