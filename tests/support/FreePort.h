#pragma once

#include <cstdint>

namespace testsupport {

// A TCP port on loopback that nothing listens on right now, so that tests can run side by side.
uint16_t freeTcpPort();
// The same for UDP.
uint16_t freeUdpPort();

}  // namespace testsupport
