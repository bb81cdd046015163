// Split folders that are still being filled: the transfer program cuts each piece when a delivery
// needs it, and the piece after it ahead of time, and the pieces go out as one FLV stream.
#include "http/FileMediaSenders.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "common/Log.h"
#include "http/HttpConnection.h"
#include "http/HttpServerContext.h"
#include "http/SplitFilePlan.h"
#include "http/SplitFolderFiles.h"
#include "http/SplitPieceGate.h"
#include "http/SplitPieceRun.h"
#include "http/SplitReply.h"
#include "http/SplitStreamSender.h"
#include "netlib/SessionRef.h"
#include "server/remote/TransferEngineRequests.h"

namespace {

// How long a piece asked for ahead of time is awaited before a delivery asks for it again: a piece
// of a usual length is cut well within it, and asking twice only costs the transfer program work.
constexpr int64_t kAheadAwaitMs = 60000;

// One delivery's view of the folder and the transfer program; shared by the steps of the delivery.
class LocalSplit : public std::enable_shared_from_this<LocalSplit> {
public:
    LocalSplit(HttpConnection& connection, const std::string& filePath, const SplitFolder& split, const SplitInfo& info)
        : m_connection(connection), m_filePath(filePath), m_split(split), m_info(info) {}

    std::string piecePath(int64_t piece) const { return m_split.folder + "/" + SplitFolder::pieceName(piece); }

    // Next on the line: has the transfer program cut the piece into `path` when it is missing (on the
    // blocking pool), then tells `then` whether it is there.
    void whenPresent(int64_t piece, const std::string& path, std::function<void(bool)> then) {
        auto self = shared_from_this();
        whenPiecePresent(
            m_connection, path, [self, piece, path] { return self->makePresent(piece, path); }, std::move(then),
            TransferEngineRequests::kSplitTimeoutMs, BlockingJobPool::Kind::kTransferProgram);
    }
    void whenPresent(int64_t piece, std::function<void(bool)> then) { whenPresent(piece, piecePath(piece), std::move(then)); }

    // Next on the line: the look-ahead, on the blocking pool: asks for the piece without waiting for
    // it, when it is missing and not asked for yet; then `then`.
    void askAhead(int64_t piece, std::function<void()> then) {
        if (piece > pieceCount()) {
            then();
            return;
        }
        auto self = shared_from_this();
        m_connection.continueAfterJob([self, piece] { self->requestSplitPiece(piece); }, std::move(then),
                                      TransferEngineRequests::kSplitTimeoutMs, BlockingJobPool::Kind::kTransferProgram);
    }

    int64_t pieceCount() const { return splitPieceCount(m_info.durationMs, m_info.splitSeconds); }

    void sendWhole() {
        auto stream = std::make_shared<SplitStreamSender>(m_connection);
        stream->sendHead();
        stream->sendMetaData(piecePath(1), placeholderKeyFrames(m_info.durationMs), m_info.durationMs);
        auto run = pieceRun(stream);
        run->pathOf = [self = shared_from_this()](int64_t piece) -> std::optional<std::string> { return self->piecePath(piece); };
        run->atEnd = [self = shared_from_this()] { markSplitFolderFinished(self->m_split, self->pieceCount()); };
        runSplitPieces(m_connection, run, 1);
    }

    void sendFrom(const SplitStart& start, const std::map<int64_t, std::string>& listed) {
        auto stream = std::make_shared<SplitStreamSender>(m_connection);
        stream->sendHead();
        stream->sendSeekHead(piecePath(1));
        auto run = pieceRun(stream);
        // Only the pieces the folder listed when the delivery began; the others are passed over.
        run->pathOf = [listed](int64_t piece) -> std::optional<std::string> {
            const auto entry = listed.find(piece);
            if (entry == listed.end()) return std::nullopt;
            return entry->second;
        };
        auto self = shared_from_this();
        askAhead(start.piece + 1, [self, stream, start, run] {
            stream->forwardPiece(self->piecePath(start.piece), static_cast<uint32_t>(start.offsetMs), start.offsetMs);
            self->m_connection.continueWith(
                HttpDeliveryLine::once([self, run, start] { runSplitPieces(self->m_connection, run, start.piece + 1); }));
        });
    }

private:
    std::shared_ptr<SplitPieceRun> pieceRun(const std::shared_ptr<SplitStreamSender>& stream) {
        auto run = std::make_shared<SplitPieceRun>();
        run->folder = m_split.folder;
        run->stream = stream;
        run->pieceCount = pieceCount();
        auto self = shared_from_this();
        run->makePresent = [self](int64_t piece, const std::string& path, std::function<void(bool)> then) {
            self->whenPresent(piece, path, std::move(then));
        };
        run->askAhead = [self](int64_t piece, std::function<void()> then) { self->askAhead(piece, std::move(then)); };
        return run;
    }

    // On the blocking pool: has the transfer program cut the piece into `path` when it is missing and
    // nobody else is having it made, and waits for the cut.
    SplitPieceGate::Piece makePresent(int64_t piece, const std::string& path) {
        const PieceSpan span = splitPieceSpan(piece, m_info.splitSeconds);
        const SplitPieceGate::Piece state = SplitPieceGate::instance().makeUnlessPending(path, [&] {
            return TransferEngineRequests::SplitFile(m_filePath, static_cast<int>(piece),
                                                     static_cast<int>(span.startSeconds),
                                                     static_cast<int>(span.endSeconds), m_connection.output(), false);
        });
        if (state == SplitPieceGate::Piece::kMissing && !m_connection.isClosed()) {
            logError("Split file %d  for file %s error", static_cast<int>(piece), m_filePath.c_str());
        }
        return state;
    }

    void requestSplitPiece(int64_t piece) {
        const PieceSpan span = splitPieceSpan(piece, m_info.splitSeconds);
        SplitPieceGate::instance().requestAhead(
            piecePath(piece),
            [&] {
                return TransferEngineRequests::SplitFile(m_filePath, static_cast<int>(piece),
                                                         static_cast<int>(span.startSeconds),
                                                         static_cast<int>(span.endSeconds), m_connection.output(),
                                                         true);
            },
            kAheadAwaitMs);
    }

    HttpConnection& m_connection;
    const std::string m_filePath;
    const SplitFolder m_split;
    const SplitInfo m_info;
};

std::map<int64_t, std::string> listedPiecePaths(const SplitFolder& split) {
    std::map<int64_t, std::string> paths;
    for (const ListedPiece& piece : readListedPieces(split)) {
        if (std::optional<std::string> path = splitPiecePath(split, piece.fileName)) paths[piece.number] = *path;
    }
    return paths;
}

}  // namespace

void FileMediaSenders::sendSplitFile(HttpConnection& connection, const std::string& start, const std::string& path) {
    const std::optional<SplitFolder> split = openSplitFolder(path, connection.channel());
    if (!split) {
        connection.sendStatus("503 Service Unavailable");
        return;
    }
    // Read before any piece is made: a delivery from a time sends the later pieces listed now.
    const std::map<int64_t, std::string> listed = listedPiecePaths(*split);
    // The duration may have to be asked of the transfer program: on the blocking pool.
    auto info = std::make_shared<std::optional<SplitInfo>>();
    const int splitSeconds = connection.context().splitFileSeconds;
    connection.continueAfterJob(
        [&connection, info, split = *split, path, splitSeconds] {
            *info = readSplitInfo(
                split,
                [&]() -> std::optional<int64_t> {
                    // A connection always has its session; checked all the same, since the compiler
                    // follows the wait's counted reference, which accepts a null, into a load through it.
                    IoSession* const session = connection.session();
                    if (session == nullptr) return std::nullopt;
                    const SessionWait wait(session, TransferEngineRequests::kStreamInfoTimeoutMs);
                    const int duration = TransferEngineRequests::GetFileDuration(path);
                    if (duration < 0) {
                        logError("Get file duration error: %s", path.c_str());
                        return std::nullopt;
                    }
                    return duration;
                },
                [&]() -> std::optional<int> { return splitSeconds; });
        },
        [&connection, info, split = *split, path, start, listed] {
            if (!*info) {
                connection.sendStatus("503 Service Unavailable");
                return;
            }
            auto delivery = std::make_shared<LocalSplit>(connection, path, split, **info);
            if (!start.empty()) logDebug("%s", start.c_str());
            answerSplitRequest(connection, delivery, start, (*info)->splitSeconds, path,
                               [delivery, listed](const SplitStart& from) { delivery->sendFrom(from, listed); });
        },
        TransferEngineRequests::kStreamInfoTimeoutMs, BlockingJobPool::Kind::kTransferProgram);
}
