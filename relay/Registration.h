#pragma once

#include "relay/RelaySettings.h"

// Registers zelkrelay with the media server as a transfer engine and keeps the registration alive:
// "Register" with the command port, then "Ping" with the registration id every 2 s; any answer to a
// Ping but "ok" makes the next cycle register again. Each request has 3 s to be answered.
//
// Returns only when a "Register" gets no answer, after a line that names the server's address: at info
// level when the server had taken an earlier registration (it has stopped, as at each of its stops), an
// error when it never took one (it cannot be reached, or refuses). Runs on the main thread.
void keepRegistered(const ServerAddress& server, int commandPort);
