#pragma once

#include <string>

// Finds the current address of a camera registered with its maker's address-resolution service, for
// camera URLs of the form scheme://HK...//serial:rest (see CameraUrl.h). The device SDK that did this is
// not available here: the default resolver fails every lookup with one log line, and a deployment that
// has such a service puts its own resolver behind this interface.
//
// resolve may be called from any task thread at the same time.
class ICameraResolver {
public:
    virtual ~ICameraResolver() = default;
    // The device's address as dotted text in `address`; false when it cannot be found.
    [[nodiscard]] virtual bool resolve(const std::string& resolverHost, int resolverPort, const std::string& serial,
                                       std::string& address) = 0;
};

// Fails every lookup, logging which serial it could not resolve (never user names or passwords).
class UnavailableCameraResolver : public ICameraResolver {
public:
    [[nodiscard]] bool resolve(const std::string& resolverHost, int resolverPort, const std::string& serial,
                               std::string& address) override;
};
