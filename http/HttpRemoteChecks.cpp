#include "http/HttpRemoteChecks.h"

#include "server/remote/ClusterNodeClient.h"
#include "server/remote/SsoCheck.h"

bool ServerRemoteChecks::checkSsoToken(const std::string& token) { return SsoCheck::checkSsoToken(token); }

bool ServerRemoteChecks::queryVodFileExist(const std::string& url, const std::string& channel, RegisterInfo& node) {
    // The cluster's question carries "<url>^<channel>"; the client's two texts are those two parts.
    return ClusterNodeClient::getInstance().queryVodFileExist(url, channel, node);
}
