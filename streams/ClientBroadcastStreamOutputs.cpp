// The outputs of a live stream besides its players and recorders: the MPEG-TS engine with its UDP, HLS
// and HTTP-TS clients, the push engines that re-publish to other RTMP servers and the transcoded output
// streams.
#include "streams/ClientBroadcastStream.h"

#include "common/Log.h"
#include "common/UrlForLog.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "streams/IPushEngine.h"
#include "streams/ITsEngine.h"
#include "streams/StreamServices.h"

#include <algorithm>

namespace {

IStreamOutputFactory* outputFactory() { return streamServices().outputFactory; }

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

ITsEngine* ClientBroadcastStream::tsEngineLocked() {
    if (m_tsEngine) return m_tsEngine.get();
    // close() drops the engine under m_tsMutex after it marks the stream ended: none is made after.
    if (m_ended) return nullptr;
    IStreamOutputFactory* factory = outputFactory();
    ITsEngine* engine = factory ? factory->createTsEngine(*this) : nullptr;
    if (engine == nullptr) {
        logInfo("%s/%s: no MPEG-TS engine can be made here, the TS, HLS and HTTP-TS outputs are left out",
                m_app.c_str(), m_name.c_str());
        return nullptr;
    }
    m_tsEngine.reset(engine);
    // It gets the cached messages since the last key frame, then every message, like any consumer.
    subscribe(engine);
    return engine;
}

void ClientBroadcastStream::dropTsEngineLocked(bool always) {
    if (!m_tsEngine || (!always && m_tsEngine->getClientCount() > 0)) return;
    // Once unsubscribed no delivery is under way any more (that takes the consumer mutex), so the engine
    // can go.
    unsubscribe(m_tsEngine.get());
    m_tsEngine.reset();
}

std::vector<ClientBroadcastStream*> ClientBroadcastStream::outputStreams() {
    std::lock_guard<std::mutex> lock(m_outputMutex);
    return m_outputs;
}

std::string ClientBroadcastStream::profileOf(const ClientBroadcastStream& output) const {
    const std::string prefix = m_name + "/";
    return output.m_name.compare(0, prefix.size(), prefix) == 0 ? output.m_name.substr(prefix.size()) : output.m_name;
}

void ClientBroadcastStream::addTsOutput(int kind, const std::string& target) {
    {
        std::lock_guard<std::mutex> lock(m_tsMutex);
        if (ITsEngine* engine = tsEngineLocked()) {
            if (kind == 0) {
                engine->addUdpClient(target);
            } else if (kind == 1) {
                engine->addHlsClient(target);
            }
        }
    }
    if (kind != 1) return;
    // Every transcoded rendition of an HLS channel has its own playlist.
    for (ClientBroadcastStream* output : outputStreams()) output->addTsOutput(1, output->m_app + "/" + output->m_name);
}

void ClientBroadcastStream::removeTsOutput(int kind) {
    {
        std::lock_guard<std::mutex> lock(m_tsMutex);
        if (m_tsEngine) {
            if (kind == 0) {
                m_tsEngine->removeAllUdpClients();
            } else if (kind == 1) {
                m_tsEngine->removeAllHlsClients();
            }
            dropTsEngineLocked(false);
        }
    }
    if (kind != 1) return;
    for (ClientBroadcastStream* output : outputStreams()) output->removeTsOutput(1);
}

bool ClientBroadcastStream::addHttpTsClient(TsClient* client, const std::function<void()>& beforeFirst) {
    // close() drops the engine under m_tsMutex after it marks the stream ended: a client is either added
    // before (and goes with the engine) or refused.
    std::lock_guard<std::mutex> lock(m_tsMutex);
    if (m_ended) return false;
    if (beforeFirst) beforeFirst();
    if (ITsEngine* engine = tsEngineLocked()) engine->addHttpClient(client);
    return true;
}

void ClientBroadcastStream::removeHttpTsClient(TsClient* client) {
    std::lock_guard<std::mutex> lock(m_tsMutex);
    if (!m_tsEngine) return;
    m_tsEngine->removeHttpClient(client);
    dropTsEngineLocked(false);
}

bool ClientBroadcastStream::getOutputStatus(int kind, const std::string& name) {
    if (kind == 0 || kind == 1) {
        std::lock_guard<std::mutex> lock(m_tsMutex);
        if (!m_tsEngine) return false;
        return (kind == 0 ? m_tsEngine->udpClientCount() : m_tsEngine->hlsClientCount()) > 0;
    }
    if (kind != 4) return false;
    const std::vector<IConsumer*> engines = m_fanOut.listed(ConsumerKind::kPushEngine);
    for (size_t i = engines.size(); i-- > 0;) {
        auto* engine = static_cast<IPushEngine*>(engines[i]);
        if (engine->getUrl() == name) return engine->isConnected();
    }
    return false;
}

void ClientBroadcastStream::setForwardUrls(std::vector<std::string> urls) {
    std::vector<std::string> added;
    {
        std::lock_guard<std::mutex> lock(m_outputMutex);
        if (m_ended) return;
        for (size_t i = m_forwardUrls.size(); i-- > 0;) {
            if (contains(urls, m_forwardUrls[i])) continue;
            m_removedForwardUrls.push_back(m_forwardUrls[i]);  // the engine thread drops its push engine
            m_forwardUrls.erase(m_forwardUrls.begin() + static_cast<long>(i));
        }
        for (const std::string& url : urls) {
            if (contains(m_forwardUrls, url)) continue;
            m_forwardUrls.push_back(url);
            added.push_back(url);
        }
    }
    // Subscribed with the output lock released: the subscription's locks come before it.
    IStreamOutputFactory* factory = outputFactory();
    for (const std::string& url : added) {
        IPushEngine* engine = factory ? factory->createPushEngine(*this, url) : nullptr;
        if (engine == nullptr) {
            logInfo("%s/%s: no re-publishing engine can be made here, %s is not forwarded to", m_app.c_str(),
                    m_name.c_str(), urlForLog(url).c_str());
            continue;
        }
        if (!subscribe(engine)) {
            // The stream closed meanwhile: the engine ends now, as close() ends those it listed.
            engine->stop();
            LazyDeleteObjectManager::getInstance()->add(engine);
        }
    }
}

void ClientBroadcastStream::setOutputs(std::vector<StreamOutputEntry> entries) {
    const bool hasHls = getOutputStatus(1, "");
    std::vector<StreamOutputEntry> wanted;
    {
        std::lock_guard<std::mutex> lock(m_outputMutex);
        if (m_ended) return;
        for (ClientBroadcastStream* output : m_outputs) {
            const std::string profile = profileOf(*output);
            bool listed = std::any_of(entries.begin(), entries.end(),
                                      [&](const StreamOutputEntry& entry) { return entry.profileName == profile; });
            if (!listed) m_removedOutputs.push_back(profile);  // the engine thread removes it
        }
        for (size_t i = entries.size(); i-- > 0;) {
            bool running = std::any_of(m_outputs.begin(), m_outputs.end(), [&](ClientBroadcastStream* output) {
                return profileOf(*output) == entries[i].profileName;
            });
            if (!running) wanted.push_back(entries[i]);
        }
    }
    IStreamOutputFactory* factory = outputFactory();
    for (const StreamOutputEntry& entry : wanted) {
        ClientBroadcastStream* output = factory ? factory->createOutputStream(entry) : nullptr;
        if (output == nullptr) {
            logInfo("%s/%s: no output stream can be made here, the output %s is left out", m_app.c_str(),
                    m_name.c_str(), entry.profileName.c_str());
            continue;
        }
        output->m_app = m_app;
        output->m_name = m_name + "/" + entry.profileName;
        output->m_liveId = m_liveId;
        output->m_sourceAddress = m_sourceAddress;
        output->setLiveProperty(liveProperty());
        output->m_keepPlaybackDays = m_keepPlaybackDays;
        // The channel's folder, checked against the same root.
        output->m_dataRoot = m_dataRoot;
        output->m_dataName = m_dataName;
        output->m_dataFolder = m_dataFolder;
        output->m_delaySeconds = m_delaySeconds;
        output->m_playback = false;
        output->m_type = 2;
        // Before it is listed: no lock of this stream is held while another stream's are taken.
        if (hasHls) output->addTsOutput(1, output->m_app + "/" + output->m_name);
        std::unique_lock<std::mutex> lock(m_outputMutex);
        if (m_ended) {
            // Closed meanwhile: close() took the outputs it had, this one was never started.
            lock.unlock();
            delete output;
            return;
        }
        m_outputs.push_back(output);
    }
}
