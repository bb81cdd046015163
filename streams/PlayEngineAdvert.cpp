// The advertisement before a channel or a file of an application with `enableAdv`: the endpoint of
// conf/advertisement.xml names the file for this client, steps of the pacing pool on the disk threads
// play it paced like VOD and then start the requested content.
#include "streams/PlayEngine.h"

#include "common/HttpClient.h"
#include "common/Log.h"
#include "common/PacedTaskPool.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "netlib/IoSession.h"
#include "platform/Clock.h"
#include "streams/IPlayConnection.h"
#include "streams/MessageInput.h"
#include "streams/PlayServices.h"

#include <json/writer.h>
#include <unistd.h>

#include <exception>
#include <memory>

namespace {

// A JSON string literal of the text, with what must be escaped escaped.
std::string quoted(const std::string& text) { return Json::valueToQuotedString(text.c_str()); }

// The endpoint is asked on a pool of its own: an answer may take the client's whole time-out, which
// must not hold up the pacing of every player. Kept for the process, as the shared pools are (see
// PacedTaskPool::shared).
constexpr int kAdvertRequestThreads = 2;

PacedTaskPool& advertRequests() {
    static PacedTaskPool* const pool = new PacedTaskPool(kAdvertRequestThreads, "advert-requests");
    return *pool;
}

}  // namespace

// The advert of one play: what it was asked for, then its file's reader. Shared by its tasks, which may
// outlive its play.
struct PlayEngine::AdvertPlay {
    uint64_t id = 0;
    std::string app;
    std::string name;
    std::string ip;  // the client's, for the endpoint
    std::shared_ptr<ClientFiles> client;  // whose files the advert's file counts with
    bool live = false;
    // Set by the endpoint's step before the pacing starts; the pacing steps' own from then on.
    std::shared_ptr<VodRead> file;
    bool opened = false;  // the pacing's first step has looked for the file and dropped its metadata
};

bool PlayEngine::startAdvert(const std::string& app, const std::string& name, bool live) {
    announcePlay(name);
    auto advert = std::make_shared<AdvertPlay>();
    advert->app = app;
    advert->name = name;
    advert->live = live;
    IoSession* session = m_connection ? m_connection->getSession() : nullptr;
    advert->ip = session ? session->getRemoteIp() : std::string();
    advert->client = clientFiles();
    std::lock_guard<std::mutex> lock(m_advertMutex);
    if (m_closed) return false;
    advert->id = ++m_adverts;
    m_advertCurrent = advert->id;
    m_advertActive = true;
    m_advertAsk = advertRequests().schedule([this, hold = Hold(*this), advert]() -> int64_t {
        try {
            return askAdvertStep(advert);
        } catch (const std::exception& error) {
            logWarn("advert of %s: %s", advert->name.c_str(), error.what());
        }
        return endAdvertStep(*advert);
    });
    return true;
}

void PlayEngine::stopAdvert() {
    PacedTaskPool::TaskRef ask;
    PacedTaskPool::TaskRef pacing;
    {
        // Waits only for a message being sent or the content being started: a step still asking the
        // endpoint or reading finds its advert stopped afterwards and does nothing more.
        std::lock_guard<std::mutex> lock(m_advertMutex);
        m_advertCurrent = 0;
        m_advertActive = false;
        ask = std::move(m_advertAsk);
        pacing = std::move(m_advertTask);
    }
    // Every play and close stops the advert: the pool of the endpoint's requests is made only by an
    // advert that was asked for, not here.
    if (ask) advertRequests().stop(ask);
    PacedTaskPool::shared().stop(pacing);
}

int64_t PlayEngine::endAdvertStep(const AdvertPlay& advert) {
    std::lock_guard<std::mutex> lock(m_advertMutex);
    if (m_advertCurrent == advert.id) m_advertActive = false;
    return -1;
}

int64_t PlayEngine::askAdvertStep(const std::shared_ptr<AdvertPlay>& advert) {
    const std::string path = askAdvertFile(*advert);
    if (path.empty()) return endAdvertStep(*advert);  // the client has had the announcement only
    advert->file = newFileRead(filePlayItem(path, true), advert->client);
    std::lock_guard<std::mutex> lock(m_advertMutex);
    if (m_advertCurrent != advert->id) return -1;
    // Paced as a file is, whatever the engine's own kind.
    m_paceTimestamp = -1;
    m_paceTick = -1;
    const PacedTaskPool::Step step = [this, hold = Hold(*this), advert]() -> int64_t {
        try {
            return advertStep(*advert);
        } catch (const std::exception& error) {
            logWarn("advert of %s: %s", advert->name.c_str(), error.what());
        }
        return endAdvertStep(*advert);
    };
    // A player whose advert's disk does not answer is told so rather than left waiting for it.
    PacedTaskPool::GiveUp giveUp;
    giveUp.gaveUp = [this, hold = Hold(*this), advert] { advertGivenUp(*advert); };
    giveUp.firstStep = "an advert's first read";
    m_advertTask = PacedTaskPool::shared().scheduleAfterOnDisk(nullptr, path, step, 0, std::move(giveUp));
    return -1;
}

void PlayEngine::advertGivenUp(const AdvertPlay& advert) {
    std::lock_guard<std::mutex> lock(m_advertMutex);
    if (m_advertCurrent != advert.id) return;
    // The step that still waits for the disk finds its advert ended and sends nothing when it returns; the
    // disk threads logged the give-up, once for the file system. The content, which the advert leads to,
    // does not start, as when the advert cannot be had.
    m_advertCurrent = 0;
    m_advertActive = false;
    sendStreamNotFound(advert.name);
}

int64_t PlayEngine::advertStep(AdvertPlay& advert) {
    if (!advert.opened) {
        advert.opened = true;
        const std::string& path = advert.file->item.path;
        if (::access(path.c_str(), F_OK) != 0) {
            logError("file %s doesn't exist!", path.c_str());
            return endAdvertStep(advert);  // the client has had the announcement only
        }
        // The reader's own onMetaData goes first; the content's metadata are what the player should keep.
        delete advert.file->input().pullMessage();
    }
    const int64_t delay = sendDueAdvert(advert);
    if (delay != 0) return delay;  // the next message's wait, or -1: stopped
    // The content starts under the advert's lock: a play or close that stops the advert either comes
    // before (and nothing starts) or after (and stops what started).
    std::lock_guard<std::mutex> lock(m_advertMutex);
    if (m_advertCurrent != advert.id) return -1;
    m_paceTimestamp = -1;
    m_paceTick = -1;
    if (advert.live) {
        // The play was answered with the advert: a stream made on demand is joined without an answer.
        (void)playLive(advert.app, advert.name, 0, nullptr);
    } else {
        startVod();
    }
    m_advertActive = false;
    return -1;
}

int64_t PlayEngine::sendDueAdvert(AdvertPlay& advert) {
    VodRead& file = *advert.file;
    for (;;) {
        std::unique_ptr<RTMPMessage> message = std::move(file.held);
        if (!message) message.reset(file.input().pullMessage());
        std::lock_guard<std::mutex> lock(m_advertMutex);
        if (m_advertCurrent != advert.id) return -1;
        if (!message) return 0;
        BaseMessage* body = message->getBody();
        if (body == nullptr) continue;
        if (m_paceTimestamp < 0) {
            m_paceTick = platform::nowMs();
            m_paceTimestamp = int64_t(body->getTimestamp()) + 1000;
        }
        const int64_t delay = getSendDelay(*body);
        if (delay > 0) {
            // Held, not read again: it goes out first once it is due.
            file.held = std::move(message);
            return delay;
        }
        pushMessage(message.get(), 0);
    }
}

std::string PlayEngine::askAdvertFile(const AdvertPlay& advert) {
    // The endpoint's form, spacing included; the values are escaped.
    std::string body = "{ \"appname\": " + quoted(advert.app);
    if (advert.live) body += ", \"livename\":" + quoted(advert.name);
    body += ",\"ip\":" + quoted(advert.ip) + "}";
    const AdvertEndpoint& endpoint = playServices().advert;
    HttpClient client;
    int status = 0;
    const std::string file = client.post(endpoint.url, body, endpoint.user, endpoint.password, &status);
    if (status != 200) {
        logError("GetAdvFileName response code is %d", status);
        return "";
    }
    // Whether the file is there is looked at by the pacing's first step, on the disk threads.
    if (file.empty()) {
        logError("file %s doesn't exist!", file.c_str());
        return "";
    }
    return file;
}
