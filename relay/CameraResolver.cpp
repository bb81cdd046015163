/*
 * A default resolver that logs the serial and resolver host and port of each lookup, and always
 * returns false with `address` untouched.
 */
#include "relay/CameraResolver.h"

#include "common/Log.h"

bool UnavailableCameraResolver::resolve(const std::string& resolverHost, int resolverPort, const std::string& serial,
                                        std::string& /*address*/) {
    logError("camera address lookup of device %s at %s:%d failed: no camera address resolver in this build",
             serial.c_str(), resolverHost.c_str(), resolverPort);
    return false;
}
