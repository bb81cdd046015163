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
        m_pending.push_back(std::move(done));
    }
    // The creations asked for so far, as "app/name".
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }
    size_t creations() { return asked().size(); }
    // Ends the oldest creation that has not ended with that outcome.
    void end(bool created) {
        Done done;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            done = std::move(m_pending.front());
            m_pending.erase(m_pending.begin());
        }
        done(created);
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_asked;  // m_mutex
    std::vector<Done> m_pending;       // m_mutex
};
