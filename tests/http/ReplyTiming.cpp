/*
 * Times whole GET replies from two servers to compare them. replyMs times one GET on a fresh
 * client, or gives -1 if the reply is incomplete or its body has the wrong length.
 * medianRepliesInTurn alternates which server is asked first, gathers one time per server per
 * turn, and returns both medians, or -1 for both once any GET fails.
 */
#include "tests/http/ReplyTiming.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "tests/http/HttpRawClient.h"

namespace {

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    // For an even count this is the upper of the two middle values: sorted {3, 5, 8, 9} gives
    // times[2] = 8.
    return times[times.size() / 2];
}

}  // namespace

double replyMs(int port, const std::string& target, size_t bodyBytes) {
    // The clock starts before the client is built, so connecting counts toward the time.
    const auto asked = std::chrono::steady_clock::now();
    HttpRawClient client(port);
    const HttpRawClient::Reply reply = client.get(target);
    if (!reply.complete || reply.body.size() != bodyBytes) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
}

RepliesInTurn medianRepliesInTurn(int port, int baselinePort, const std::string& target, size_t bodyBytes,
                                  int samples) {
    std::vector<double> measured;
    std::vector<double> baseline;
    for (int i = 0; i < samples; ++i) {
        // Each goes first every other turn: neither figure gains from following the other.
        const bool baselineFirst = i % 2 == 1;
        const double before = replyMs(baselineFirst ? baselinePort : port, target, bodyBytes);
        const double after = replyMs(baselineFirst ? port : baselinePort, target, bodyBytes);
        // A single failed GET gives up the whole run.
        if (before < 0 || after < 0) return RepliesInTurn();
        // On odd turns the baseline went first, so `after` is the tested server's time; on even
        // turns it is `before`.
        measured.push_back(baselineFirst ? after : before);
        baseline.push_back(baselineFirst ? before : after);
    }
    return RepliesInTurn{median(measured), median(baseline)};
}
