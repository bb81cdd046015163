/*
 * Parses the header at most once and caches the shared parser for every later caller.
 */
#include "http/HTTPPacket.h"

#include "http/HttpParser.h"

const std::shared_ptr<const HttpParser>& HTTPPacket::parsed() const {
    if (!m_parsed) m_parsed = std::make_shared<const HttpParser>(header.data(), static_cast<int>(header.size()));
    return m_parsed;
}
