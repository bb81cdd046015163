/*
 * Answers any task request with a task that does nothing: it reports an error state and holds its
 * connection until reaped.
 */
#include "relay/TransferTask.h"

#include "common/JsonText.h"
#include "platform/Clock.h"

#include <json/value.h>

namespace {

class RefusedTask : public ITransferTask {
public:
    explicit RefusedTask(UniqueSocket connection)
        : connection_(std::move(connection)), createdMs_(platform::nowMs()) {}

    // The activity time never moves past creation, so the task shows no activity from the start.
    int64_t lastActivityMs() const override { return createdMs_; }

    std::string statusJson() const override {
        Json::Value status;
        status["state"] = "error";
        status["percent"] = 0;
        // The refusal gives no reason.
        status["errmsg"] = "";
        return toJsonText(status);
    }

private:
    UniqueSocket connection_;  // held, as a task holds its connection, until the task is reaped
    int64_t createdMs_;
};

}  // namespace

std::unique_ptr<ITransferTask> RefusingTaskFactory::create(TransferTaskType /*type*/, const std::string& /*data*/,
                                                           UniqueSocket connection) {
    return std::make_unique<RefusedTask>(std::move(connection));
}
