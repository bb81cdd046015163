#pragma once

#include "streams/ClientBroadcastStream.h"

#include <algorithm>
#include <memory>
#include <vector>

// How a player of any protocol joins the live stream of its channel. A stream refuses a subscriber once
// its close has begun, since close hands on (to the channel's always-on stream) only the players it
// lists by then: a player that found a stream just before it closed would otherwise stay on a closed
// stream and get nothing. So the player looks again: `find` gives the stream to join now (a new
// publication, the channel's always-on stream, ...) or null, `join` subscribes to it and answers
// whether the stream took the player. A stream that refused because it has ended is not tried again
// (one closed while still listed would be found again); a stream that refused for another reason (an
// always-on stream whose publisher has just started) is, since `find` then finds something else.
// False when `find` finds nothing left to try: the player gets what a player of an unpublished
// channel gets. Nothing is sent to the player before a stream takes it (join's beforeFirst).
template <typename Find, typename Join>
bool joinLookingAgain(const Find& find, const Join& join) {
    std::vector<std::shared_ptr<ClientBroadcastStream>> ended;
    for (;;) {
        std::shared_ptr<ClientBroadcastStream> stream = find();
        if (!stream || std::find(ended.begin(), ended.end(), stream) != ended.end()) return false;
        if (join(stream)) return true;
        if (stream->hasEnded()) ended.push_back(std::move(stream));
    }
}
