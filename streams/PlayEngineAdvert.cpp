// The advertisement before a channel or a file of an application with `enableAdv`: the endpoint of
// conf/advertisement.xml names the file for this client, the advert thread plays it paced like VOD and
// then starts the requested content.
#include "streams/PlayEngine.h"

#include "common/HttpClient.h"
#include "common/Log.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "netlib/IoSession.h"
#include "platform/Clock.h"
#include "streams/IPlayConnection.h"
#include "streams/MessageInput.h"
#include "streams/PlayServices.h"

#include <json/writer.h>
#include <unistd.h>

#include <memory>

namespace {

// A JSON string literal of the text, with what must be escaped escaped.
std::string quoted(const std::string& text) { return Json::valueToQuotedString(text.c_str()); }

}  // namespace

bool PlayEngine::startAdvert(const std::string& app, const std::string& name, bool live) {
    announcePlay(name);
    {
        std::lock_guard<std::mutex> lock(m_advertMutex);
        if (m_closed) return false;
        m_advertRunning = true;
        m_advertActive = true;
    }
    try {
        m_advertThread = std::thread([this, app, name, live] {
            try {
                advertThread(app, name, live);
            } catch (...) {
                logWarn("unknow exception in PullAndPush");
            }
            std::lock_guard<std::mutex> lock(m_advertMutex);
            m_advertActive = false;
        });
    } catch (const std::system_error& error) {
        logError("advert thread create error %d", error.code().value());
        std::lock_guard<std::mutex> lock(m_advertMutex);
        m_advertRunning = false;
        m_advertActive = false;
        return false;
    }
    return true;
}

bool PlayEngine::advertActive() {
    std::lock_guard<std::mutex> lock(m_advertMutex);
    return m_advertActive;
}

void PlayEngine::stopAdvert() {
    {
        std::lock_guard<std::mutex> lock(m_advertMutex);
        m_advertRunning = false;
    }
    m_advertWake.notify_all();
    if (m_advertThread.joinable()) m_advertThread.join();
}

bool PlayEngine::advertSleep(int64_t milliseconds) {
    std::unique_lock<std::mutex> lock(m_advertMutex);
    if (milliseconds > 0) {
        m_advertWake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !m_advertRunning; });
    }
    return m_advertRunning;
}

void PlayEngine::advertThread(std::string app, std::string name, bool live) {
    const std::string path = askAdvertFile(app, name, live);
    if (path.empty()) return;  // the client has had the announcement only
    playAdvertFile(path);
    // Stopped (a new play, Close) rather than finished: nothing more starts from here.
    if (!advertSleep(0)) return;
    if (live) {
        playLive(app, name);
    } else {
        startVod();
    }
}

std::string PlayEngine::askAdvertFile(const std::string& app, const std::string& name, bool live) {
    IoSession* session = m_connection ? m_connection->getSession() : nullptr;
    const std::string ip = session ? session->getRemoteIp() : std::string();
    // The endpoint's form, spacing included; the values are escaped.
    std::string body = "{ \"appname\": " + quoted(app);
    if (live) body += ", \"livename\":" + quoted(name);
    body += ",\"ip\":" + quoted(ip) + "}";
    const AdvertEndpoint& endpoint = playServices().advert;
    HttpClient client;
    int status = 0;
    const std::string file = client.post(endpoint.url, body, endpoint.user, endpoint.password, &status);
    if (status != 200) {
        logError("GetAdvFileName response code is %d", status);
        return "";
    }
    if (file.empty() || ::access(file.c_str(), F_OK) != 0) {
        logError("file %s doesn't exist!", file.c_str());
        return "";
    }
    return file;
}

void PlayEngine::playAdvertFile(const std::string& path) {
    m_heldMessage.reset();
    m_paceTimestamp = -1;
    m_paceTick = -1;
    PlayItem item = filePlayItem(path, true);
    MessageInput input(&item, playServices().vodSources);
    // The reader's own onMetaData goes first; the content's metadata are what the player should keep.
    delete input.pullMessage();
    while (advertSleep(0)) {
        std::unique_ptr<RTMPMessage> message(input.pullMessage());
        if (!message) break;
        BaseMessage* body = message->getBody();
        if (body == nullptr) continue;
        // Paced as a file is, whatever the engine's own kind.
        if (m_paceTimestamp < 0) {
            m_paceTick = platform::nowMs();
            m_paceTimestamp = int64_t(body->getTimestamp()) + 1000;
        }
        const int64_t delay = getSendDelay(*body);
        if (delay > 0 && !advertSleep(delay)) break;
        pushMessage(message.get(), 0);
    }
    m_paceTimestamp = -1;
    m_paceTick = -1;
}
