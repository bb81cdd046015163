#include "http/StreamOnDemandStep.h"

#include <atomic>
#include <memory>

#include "streams/PlayServices.h"

namespace {

// What the step keeps between its turns: whether it has asked, and the creation's outcome once told.
struct OnDemandAsk {
    bool asked = false;
    std::atomic<int> outcome{-1};  // -1 not told yet, else 0 or 1
};

}  // namespace

HttpDeliveryLine::Step streamOnDemandStep(const HttpDeliveryLine& line, const std::string& app,
                                          const std::string& name, std::function<void(bool created)> then) {
    auto ask = std::make_shared<OnDemandAsk>();
    return [ask, resume = line.resumer(), app, name, then = std::move(then)] {
        if (!ask->asked) {
            ask->asked = true;
            const bool asked = startStreamOnDemand(app, name, [ask, resume](bool created) {
                ask->outcome = created ? 1 : 0;
                resume();
            });
            if (!asked) {
                then(false);
                return HttpDeliveryLine::Next::done();
            }
        }
        // Another resume of the line (a room notice) may come first: the step waits on.
        const int outcome = ask->outcome.load();
        if (outcome < 0) return HttpDeliveryLine::Next::whenResumed();
        then(outcome == 1);
        return HttpDeliveryLine::Next::done();
    };
}
