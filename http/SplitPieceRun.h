#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/BlockingJobPool.h"
#include "http/SplitPieceGate.h"
#include "http/SplitStreamSender.h"

class HttpConnection;

// The pieces of a split delivery after its head, as steps on the connection's line: each piece is
// made present (a wait that runs on the blocking pool), the one after it may be asked for ahead,
// then its tags are forwarded paced; a piece that cannot be made ends the reply there.
struct SplitPieceRun {
    // The split folder, which the disk calls of `atEnd` are named by.
    std::string folder;
    std::shared_ptr<SplitStreamSender> stream;
    int64_t pieceCount = 0;
    // The file of a piece; none: the piece is passed over.
    std::function<std::optional<std::string>(int64_t piece)> pathOf;
    // Makes the piece present, then tells `then` whether it is.
    std::function<void(int64_t piece, const std::string& path, std::function<void(bool present)> then)> makePresent;
    // Asks for the piece ahead of time, then runs `then`; null: nothing is asked ahead.
    std::function<void(int64_t piece, std::function<void()> then)> askAhead;
    // Runs before the reply's end, on the disk threads (a disk that does not answer it in time closes the
    // connection); may be null.
    std::function<void()> atEnd;
};

// Next on the line: `then(true)` at once when the piece at `path` exists; while other work on it is
// pending (SplitPieceGate), a look again every so often on the line's timer, the connection held open
// meanwhile; otherwise `make` (the gate's makeUnlessPending of the piece, up to about makeLimitMs) as a
// job of that kind on the blocking pool, then `then` with its answer (or the wait again, when other
// work began meanwhile). The looks and `then`, which goes on to read the piece, run on the disk
// threads, as calls on the piece, given up as the connection's other steps there (HttpConnection::stepOnDisk:
// a 503 before the reply's head, a close after it).
void whenPiecePresent(HttpConnection& connection, const std::string& path, std::function<SplitPieceGate::Piece()> make,
                      std::function<void(bool present)> then, int64_t makeLimitMs, BlockingJobPool::Kind kind);

// Sends the pieces from `piece` up to the run's count, then ends the reply (SplitStreamSender::finish).
void runSplitPieces(HttpConnection& connection, const std::shared_ptr<const SplitPieceRun>& run, int64_t piece);
