#pragma once

#include <cstddef>
#include <string>

// How long another user waits for a page of the built server: each GET on a connection of its own, timed
// from connecting to the whole reply.

// The milliseconds one GET of `target` took; -1 when no whole reply with a body of `bodyBytes` came.
double replyMs(int port, const std::string& target, size_t bodyBytes);

// The median reply times of the same GET from a server under test and from a baseline server that is
// spared what the test does to the first. The GETs go to the two in turn, so that both medians meet the
// machine as it was while the test ran: what other work on the machine costs a reply cancels out of
// their comparison, and what is left is the server's own doing.
struct RepliesInTurn {
    double measuredMs = -1;  // -1 when one of the GETs failed
    double baselineMs = -1;
};
RepliesInTurn medianRepliesInTurn(int port, int baselinePort, const std::string& target, size_t bodyBytes,
                                  int samples);
