#pragma once

#include <optional>
#include <string>

// HTTP Basic credentials as the admin and token APIs read them, and the check against the security
// user and password of conf/startup.xml. Pure functions, safe from any thread.

struct BasicCredentials {
    std::string user;
    std::string password;
};

// The credentials of an "Authorization" value: "Basic " (exactly so, case included) and the Base64
// form of "user:password", split at the first colon (the password keeps any later ones). Nothing for
// any other form.
[[nodiscard]] std::optional<BasicCredentials> parseBasicAuthorization(const std::string& value);

// Whether the credentials are the security user and password. Always false while either setting is
// empty: such a login would let anyone in. The texts are compared in full whatever they hold, so the
// time taken does not tell how much of a guess was right.
[[nodiscard]] bool matchesSecurityLogin(const BasicCredentials& credentials, const std::string& securityUser,
                                        const std::string& securityPassword);
