#pragma once

#include <optional>
#include <string>

// The authority of a URL ("scheme://user:password@host:port/..."): where its host is named.

struct UrlAuthority {
    std::string host;  // without the brackets of an IPv6 address
    std::string port;  // the text after the host's colon; "" when there is none
};

// The host and port of an authority, its user-info left out; none when the bracket of an IPv6 address is
// not closed or something other than a port follows it.
std::optional<UrlAuthority> splitAuthority(const std::string& authority);

// The host that a URL ("scheme://...") names, in lower case, as a pulled channel's source says where its
// camera or server is; "" for one that names none (a file's path, "udp://@:1234") or does not parse.
std::string urlHost(const std::string& url);
