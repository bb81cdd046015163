#pragma once

#include <memory>
#include <string>

#include "common/Log.h"
#include "http/HttpConnection.h"
#include "http/SplitFilePlan.h"
#include "http/SplitStreamSender.h"

// The answer to a split-file request once its delivery (the local pieces, or those a cluster node
// holds) is set up: without `start` the whole file, else from the piece that holds that time.
// `sendFrom(from)` sends the reply from a located start; a start past the last piece is refused. The
// pieces that open the reply are made present (Delivery::whenPresent, on the line) before its head, so
// that a failure can still be answered with a status. A HEAD gets the head of a reply and cuts nothing.
template <class Delivery, class SendFrom>
void answerSplitRequest(HttpConnection& connection, const std::shared_ptr<Delivery>& delivery, const std::string& start,
                        int splitSeconds, const std::string& urlPath, SendFrom sendFrom) {
    // A HEAD is answered with the reply's head, and nothing is cut for it.
    const auto headOnly = [&connection] {
        auto stream = std::make_shared<SplitStreamSender>(connection);
        stream->sendHead();
        stream->finish();
    };
    if (start.empty() && connection.headOnly()) {
        headOnly();
        return;
    }
    if (start.empty()) {
        delivery->whenPresent(1, [&connection, delivery](bool present) {
            if (!present) {
                connection.sendStatus("503 Service Unavailable");
                return;
            }
            delivery->sendWhole();
        });
        return;
    }
    SplitStart from;
    // A start past the end of a file whose length is known names no piece: nothing is cut for it.
    if (!locateSplitStart(splitStartSeconds(start), splitSeconds, from) ||
        (delivery->pieceCount() > 0 && from.piece > delivery->pieceCount())) {
        logWarn("split start %s of %s cannot be served", start.c_str(), urlPath.c_str());
        connection.sendStatus("416 Range Not Satisfiable");
        return;
    }
    if (connection.headOnly()) {
        headOnly();
        return;
    }
    delivery->whenPresent(1, [&connection, delivery, from, sendFrom](bool firstPresent) {
        if (!firstPresent) {
            connection.sendStatus("503 Service Unavailable");
            return;
        }
        delivery->whenPresent(from.piece, [&connection, from, sendFrom](bool present) {
            if (!present) {
                connection.sendStatus("503 Service Unavailable");
                return;
            }
            sendFrom(from);
        });
    });
}
