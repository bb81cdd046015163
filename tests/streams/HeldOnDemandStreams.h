#pragma once

#include "streams/PlayServices.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// On-demand streams whose creations end when the test says: each creation's `done` is kept.
class HeldOnDemandStreams : public IOnDemandStreams {
public:
    void create(const std::string& app, const std::string& name, Done done) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_asked.push_back(app + "/" + name);
        m_pending.emplace_back(app + "/" + name, std::move(done));
    }
    // The creations asked for so far, as "app/name".
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }
    size_t creations() { return asked().size(); }
    // Ends the oldest creation that has not ended (of that "app/name", when one is given) with that
    // outcome. Creations run as jobs, so those of two channels may be asked in either order.
    void end(bool created, const std::string& key = "") {
        Done done;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto pending = m_pending.begin();
            while (!key.empty() && pending != m_pending.end() && pending->first != key) ++pending;
            if (pending == m_pending.end()) return;
            done = std::move(pending->second);
            m_pending.erase(pending);
        }
        done(created);
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_asked;  // m_mutex
    std::vector<std::pair<std::string, Done>> m_pending;  // m_mutex: "app/name" and whom to tell
};
