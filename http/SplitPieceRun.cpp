#include "http/SplitPieceRun.h"

#include "http/HttpConnection.h"

namespace {

void endRun(const SplitPieceRun& run) {
    if (run.atEnd) run.atEnd();
    run.stream->finish();
}

}  // namespace

void runSplitPieces(HttpConnection& connection, const std::shared_ptr<const SplitPieceRun>& run, int64_t piece) {
    for (; piece <= run->pieceCount && !run->stream->closed(); ++piece) {
        const std::optional<std::string> path = run->pathOf(piece);
        if (!path) continue;
        run->makePresent(piece, *path, [&connection, run, piece, path](bool present) {
            if (!present) {
                endRun(*run);
                return;
            }
            auto forward = [&connection, run, piece, path] {
                run->stream->forwardPiece(*path, std::nullopt);
                connection.continueWith(HttpDeliveryLine::once([&connection, run, piece] {
                    runSplitPieces(connection, run, piece + 1);
                }));
            };
            if (run->askAhead) {
                run->askAhead(piece + 1, forward);
            } else {
                forward();
            }
        });
        return;
    }
    endRun(*run);
}
