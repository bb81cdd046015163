#pragma once

#include "relay/CameraResolver.h"

#include <string>

// Camera URLs that name a device by its serial at an address-resolution service instead of by address:
//   scheme "://HK" [user "@" [password "@"]] resolverHost ":" resolverPort "//" serial ":" rest
// (rest is the device's port and path). The URL is rewritten in place to
// scheme "://" user ":" password "@" address ":" rest, or scheme "://" address ":" rest without a user.

// Whether the URL is such a camera URL (it holds "://HK").
bool isCameraUrl(const std::string& url);

// Rewrites the URL through `resolver`; false, with the URL unchanged, when it is no camera URL or the
// device cannot be resolved.
[[nodiscard]] bool resolveCameraUrl(std::string& url, ICameraResolver& resolver);
