// Feeds arbitrary bytes to what the recording manager reads from outside: the web service's replies and
// URL, the server's channel replies, and the schedule's time texts.
#include "archive/RecordChannel.h"
#include "archive/RecordIndexAccess.h"
#include "archive/RecordTask.h"
#include "archive/WebServiceClient.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string response;
    (void)evaluateServiceReply(text, response);
    (void)splitWebServiceUrl(text);
    int64_t value = 0;
    (void)isWholeNumber(text, &value);
    RecordChannel channel;
    (void)channel.parseChannelInfo(text);
    (void)channel.stopRecordBody();
    RecordIndexEntry entry;
    entry.parseChannelId(text);
    RecordTask task;
    task.startTime = text;
    task.endTime = text;
    task.daysOfWeek = text;
    std::tm now{};
    (void)task.isDue(now);
    return 0;
}
