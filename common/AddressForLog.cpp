/*
 * Formats a socket address for logs with inet_ntop; an unknown family or a failed conversion gives
 * an empty text.
 */
#include "common/AddressForLog.h"

#include <arpa/inet.h>
#include <netinet/in.h>

std::string addressForLog(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text)) ? text : "";
    }
    if (address.ss_family != AF_INET6) return "";
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    // An IPv4-mapped address carries its IPv4 address in the last 4 of its 16 bytes.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof(text)) ? text : "";
    return inet_ntop(AF_INET6, &v6, text, sizeof(text)) ? text : "";
}
