#include "http/SplitPieceRun.h"

#include "common/PathJoin.h"
#include "http/HttpConnection.h"
#include "netlib/SessionRef.h"

namespace {

// How often a delivery looks whether a piece that other work is making has come.
constexpr int64_t kPendingPollMs = 50;

void endRun(HttpConnection& connection, const SplitPieceRun& run) {
    if (run.atEnd) connection.continueWith(connection.stepOnDisk(run.folder, HttpDeliveryLine::once(run.atEnd)));
    run.stream->finish();
}

}  // namespace

void whenPiecePresent(HttpConnection& connection, const std::string& path, std::function<SplitPieceGate::Piece()> make,
                      std::function<void(bool present)> then, int64_t makeLimitMs, BlockingJobPool::Kind kind) {
    // Held while the piece is awaited on the line: producing the reply, not idle.
    auto held = std::make_shared<std::optional<SessionWait>>();
    // The looks, and `then`, which goes on to read the piece, run on the disk threads: a disk that does not
    // answer them in time gets the request its 503 before the reply's head, and ends the connection after.
    connection.continueWith(connection.stepOnDisk(path, [&connection, path, make = std::move(make),
                                                         then = std::move(then), makeLimitMs, kind, held] {
        if (pathExists(path)) {
            held->reset();
            then(true);
            return HttpDeliveryLine::Next::done();
        }
        if (!connection.isClosed() && SplitPieceGate::instance().pending(path)) {
            if (!*held) held->emplace(connection.session(), makeLimitMs);
            return HttpDeliveryLine::Next::after(kPendingPollMs);
        }
        held->reset();
        auto piece = std::make_shared<SplitPieceGate::Piece>(SplitPieceGate::Piece::kMissing);
        connection.continueAfterJob(
            [make, piece] { *piece = make(); },
            [&connection, path, make, then, makeLimitMs, kind, piece] {
                if (*piece == SplitPieceGate::Piece::kPending) {
                    whenPiecePresent(connection, path, make, then, makeLimitMs, kind);
                    return;
                }
                const bool present = *piece == SplitPieceGate::Piece::kPresent;
                connection.continueWith(
                    connection.stepOnDisk(path, HttpDeliveryLine::once([then, present] { then(present); })));
            },
            makeLimitMs, kind);
        return HttpDeliveryLine::Next::done();
    }));
}

void runSplitPieces(HttpConnection& connection, const std::shared_ptr<const SplitPieceRun>& run, int64_t piece) {
    for (; piece <= run->pieceCount && !run->stream->closed(); ++piece) {
        const std::optional<std::string> path = run->pathOf(piece);
        if (!path) continue;
        run->makePresent(piece, *path, [&connection, run, piece, path](bool present) {
            if (!present) {
                endRun(connection, *run);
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
    endRun(connection, *run);
}
