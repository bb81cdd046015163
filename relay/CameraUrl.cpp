/*
 * Splits a camera URL piece by piece with takeUntil, each call consuming what it returns. It asks
 * an ICameraResolver for the device address and rebuilds the URL around that address.
 */
#include "relay/CameraUrl.h"

#include "common/ConfigValues.h"

namespace {

const char kMarker[] = "://HK";

// Takes the text before the first `separator` of `rest`, which then continues after it; false, with
// nothing taken, when there is no separator.
bool takeUntil(std::string& rest, char separator, std::string& taken) {
    const size_t at = rest.find(separator);
    if (at == std::string::npos) return false;
    taken = rest.substr(0, at);
    rest.erase(0, at + 1);
    return true;
}

}  // namespace

bool isCameraUrl(const std::string& url) { return url.find(kMarker) != std::string::npos; }

bool resolveCameraUrl(std::string& url, ICameraResolver& resolver) {
    const size_t marker = url.find(kMarker);
    if (marker == std::string::npos) return false;
    const std::string scheme = url.substr(0, marker);
    std::string rest = url.substr(marker + sizeof(kMarker) - 1);

    std::string user;
    std::string password;
    // With a single '@', only the user is taken and the password stays empty.
    if (takeUntil(rest, '@', user)) (void)takeUntil(rest, '@', password);

    std::string resolverHost;
    int resolverPort = 0;
    std::string serial;
    std::string tail;
    if (takeUntil(rest, ':', resolverHost)) {
        const size_t slash = rest.find('/');
        resolverPort = configvalues::decimalPrefix(rest.substr(0, slash).c_str());
        // The serial follows the "//" after the port.
        rest = slash == std::string::npos || slash + 2 > rest.size() ? std::string() : rest.substr(slash + 2);
        // tail is set only when a ':' ends the serial.
        if (takeUntil(rest, ':', serial)) tail = rest;
    }

    std::string address;
    // url is assigned only after a successful lookup, so a failure leaves it unchanged.
    if (!resolver.resolve(resolverHost, resolverPort, serial, address)) return false;
    url = user.empty() ? scheme + "://" + address + ":" + tail
                       : scheme + "://" + user + ":" + password + "@" + address + ":" + tail;
    return true;
}
