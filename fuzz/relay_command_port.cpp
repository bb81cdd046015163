// A request on the transfer program's command port as the server sends it: the command frame and the
// data frame read from a connection (a socket pair, the input's bytes written before the dispatcher
// reads, then the writing end shut), the command table, the task made for it and the reply: a task id,
// a final status, the status of a task or the CPU usage. The tasks are stand-ins that have finished at
// once (the transfer jobs themselves run FFmpeg on threads of their own, and their job text has a
// target of its own); each input has a registry of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "relay/CommandDispatcher.h"
#include "relay/TransferTaskRegistry.h"

namespace {

// The most an input writes into the socket pair before the dispatcher reads: below the pair's buffer,
// so that the write never waits.
constexpr size_t kMaxRequestBytes = 64 * 1024;

class FinishedTask : public ITransferTask {
public:
    explicit FinishedTask(UniqueSocket connection) : connection_(std::move(connection)) {}
    int64_t lastActivityMs() const override { return 0; }
    std::string statusJson() const override { return "{\"errmsg\":\"\",\"percent\":100,\"state\":\"finish\"}\n"; }

private:
    UniqueSocket connection_;  // held, as a task holds the connection of its command
};

class FinishedTaskFactory : public ITransferTaskFactory {
public:
    std::unique_ptr<ITransferTask> create(TransferTaskType, const std::string&, UniqueSocket connection) override {
        return std::make_unique<FinishedTask>(std::move(connection));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FinishedTaskFactory factory;
    if (size > kMaxRequestBytes) return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    const int bufferBytes = 4 * kMaxRequestBytes;
    (void)::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
    (void)::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    if (size > 0 && ::send(pair[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
    ::shutdown(pair[0], SHUT_WR);
    {
        TransferTaskRegistry registry;
        CommandDispatcher dispatcher(registry, factory);
        dispatcher.handle(UniqueSocket(pair[1]));
    }
    ::close(pair[0]);
    return 0;
}
