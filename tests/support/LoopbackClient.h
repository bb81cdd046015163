#pragma once

#include <string>

namespace testsupport {

// A blocking TCP connection to 127.0.0.1:`port` whose sends and receives give up after `timeoutMs`,
// with that receive buffer when `receiveBuffer` is not 0 (a small one lets a test fill the server's
// side quickly); -1 when it cannot connect.
int connectLoopback(int port, int timeoutMs = 30000, int receiveBuffer = 0);
// The same from another loopback address (`from`, such as "127.0.0.3"), so that the server sees a peer
// of its own.
int connectLoopbackFrom(const std::string& from, int port, int timeoutMs = 30000, int receiveBuffer = 0);

// Binds the IPv4 socket to the loopback address `from` (such as "127.0.0.2") before it connects, so that
// the server sees it come from there; false when it cannot.
bool bindToLoopbackAddress(int fd, const std::string& from);

// Sends every byte; false when the connection ended or the send timed out first.
bool sendEvery(int fd, const std::string& bytes);

}  // namespace testsupport
