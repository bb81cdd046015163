#include "tests/http/ReplyTiming.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "tests/http/HttpRawClient.h"

double replyMs(int port, const std::string& target, size_t bodyBytes) {
    const auto asked = std::chrono::steady_clock::now();
    HttpRawClient client(port);
    const HttpRawClient::Reply reply = client.get(target);
    if (!reply.complete || reply.body.size() != bodyBytes) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
}

double medianReplyMs(int port, const std::string& target, size_t bodyBytes, int samples) {
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        const double ms = replyMs(port, target, bodyBytes);
        if (ms < 0) return -1;
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}
