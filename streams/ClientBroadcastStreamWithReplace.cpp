#include "streams/ClientBroadcastStreamWithReplace.h"

void ClientBroadcastStreamWithReplace::setReplaces(const std::vector<ReplaceWindow>& windows) {
    std::lock_guard<std::mutex> lock(m_replaceMutex);
    m_replaces = windows;
}

std::vector<ReplaceWindow> ClientBroadcastStreamWithReplace::getReplaces() {
    std::lock_guard<std::mutex> lock(m_replaceMutex);
    return m_replaces;
}
