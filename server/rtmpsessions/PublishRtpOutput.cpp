/*
 * Holds the process's one IPublishRtpOutput in an atomic pointer. Installing stores the pointer,
 * which is never deleted here, and publishRtpOutput reads it from any thread; it is null until
 * something is installed.
 */
#include "server/rtmpsessions/PublishRtpOutput.h"

#include <atomic>

namespace {

std::atomic<IPublishRtpOutput*> g_output{nullptr};

}  // namespace

void installPublishRtpOutput(IPublishRtpOutput* output) { g_output.store(output); }

IPublishRtpOutput* publishRtpOutput() { return g_output.load(); }
