#include "relay/CommandDispatcher.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/ServerUtil.h"
#include "common/UrlForLog.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

struct CommandDispatcher::TaskCommand {
    const char* command;
    Action action;
    TransferTaskType type;
    Reply reply;
};

CommandDispatcher::CommandDispatcher(TransferTaskRegistry& registry, ITransferTaskFactory& factory)
    : registry_(registry), factory_(factory) {}

void CommandDispatcher::handle(UniqueSocket connection) {
    // The command table, in the order the commands are compared.
    static const TaskCommand kCommands[] = {
        {"StreamTransfer", Action::MakeTask, TransferTaskType::StreamTransfer, Reply::None},
        {"PullStream", Action::MakeTask, TransferTaskType::PullStream, Reply::None},
        {"M3U8Split", Action::MakeTask, TransferTaskType::M3U8Split, Reply::TaskId},
        {"Transfer", Action::MakeTask, TransferTaskType::Transfer, Reply::TaskId},
        {"Combine", Action::MakeTask, TransferTaskType::Combine, Reply::TaskId},
        {"ThumbImg", Action::MakeTask, TransferTaskType::ThumbImg, Reply::TaskId},
        {"States", Action::AnswerStatus, TransferTaskType::Transfer, Reply::None},
        {"CpuUsage", Action::AnswerCpuUsage, TransferTaskType::Transfer, Reply::None},
        {"GetStreamInfo", Action::MakeTask, TransferTaskType::GetStreamInfo, Reply::FinalStatus},
        {"splitPlayItemLive", Action::MakeTask, TransferTaskType::SplitPlayItemLive, Reply::FinalStatus},
        {"StartSplit", Action::MakeTask, TransferTaskType::StartSplit, Reply::FinalStatus},
    };

    std::string command;
    std::string data;
    // A request that cannot be read whole (closed, silent for the receive time-out, a frame too long)
    // has closed the connection and counts as an empty command.
    if (!recvFramedString(connection, kMaxCommandFrameBytes, command) ||
        !recvFramedString(connection, kMaxDataFrameBytes, data)) {
        command.clear();
        data.clear();
    }
    if (!command.empty() && !data.empty()) {
        // Job data carries source URLs, whose user-info and query may hold passwords and tokens. The
        // dump is one line: the server's JSON text ends with a newline.
        std::string shown = textWithUrlsForLog(data);
        ServerUtil::trimRight(shown);
        std::replace_if(shown.begin(), shown.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        logDebug("command:%s data:%s", command.c_str(), shown.c_str());
        std::printf("command:%s data:%s\n", command.c_str(), shown.c_str());
        std::fflush(stdout);
    }

    for (const TaskCommand& entry : kCommands) {
        if (command != entry.command) continue;
        switch (entry.action) {
            case Action::MakeTask:
                makeTask(entry, data, std::move(connection));
                break;
            case Action::AnswerStatus:
                (void)sendFramedString(connection, registry_.getStatus(data));
                break;
            case Action::AnswerCpuUsage:
                (void)sendFramedString(connection, std::to_string(cpuUsage_.getUsage()));
                break;
        }
        return;
    }
    logInfo("unknown command %s", command.c_str());
}

void CommandDispatcher::makeTask(const TaskCommand& entry, const std::string& data, UniqueSocket connection) {
    // The task owns the connection from now on; replies go out on a duplicate that closes after them,
    // leaving the connection open for as long as the task lives.
    UniqueSocket replyChannel;
    if (entry.reply != Reply::None) replyChannel = UniqueSocket(::fcntl(connection.fd(), F_DUPFD_CLOEXEC, 0));

    std::unique_ptr<ITransferTask> task = factory_.create(entry.type, data, std::move(connection));
    const std::string id = ServerUtil::newGuidString();
    registry_.add(id, std::move(task));
    switch (entry.reply) {
        case Reply::None:
            break;
        case Reply::TaskId:
            (void)sendFramedString(replyChannel, id);
            break;
        case Reply::FinalStatus:
            (void)sendFramedString(replyChannel, waitForFinalStatus(id));
            break;
    }
}

std::string CommandDispatcher::waitForFinalStatus(const std::string& id) {
    for (;;) {
        const std::string status = registry_.getStatus(id);
        Json::Value parsed;
        if (!parseJsonText(status, parsed) || !parsed.isObject()) return status;
        const Json::Value& state = parsed["state"];
        if (!state.isString() || state.asString() != "ok" || stopping_) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStatusPollMs));
    }
}
