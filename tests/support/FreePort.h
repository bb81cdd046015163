#pragma once

#include <cstdint>

namespace testsupport {

// A port that nothing uses now, outside the kernel's range for outgoing connections and claimed by this
// process until it ends, so that tests can run side by side.
uint16_t freeTcpPort();
// A TCP port p such that p and p + 1 are both free (a server's RTMP port and its admin port).
uint16_t freeTcpPortPair();
// The same for UDP.
uint16_t freeUdpPort();

}  // namespace testsupport
