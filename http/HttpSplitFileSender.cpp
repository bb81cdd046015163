// Split folders that are still being filled: the transfer program cuts each piece when a delivery
// needs it, and the piece after it ahead of time, and the pieces go out as one FLV stream.
#include "http/FileMediaSenders.h"

#include <map>
#include <optional>

#include "common/Log.h"
#include "http/HttpConnection.h"
#include "http/HttpServerContext.h"
#include "http/SplitFilePlan.h"
#include "http/SplitFolderFiles.h"
#include "http/SplitPieceGate.h"
#include "http/SplitReply.h"
#include "http/SplitStreamSender.h"
#include "netlib/SessionRef.h"
#include "server/remote/TransferEngineRequests.h"

namespace {

// How long a piece asked for ahead of time is awaited before a delivery asks for it again: a piece
// of a usual length is cut well within it, and asking twice only costs the transfer program work.
constexpr int64_t kAheadAwaitMs = 60000;

// One delivery's view of the folder and the transfer program.
class LocalSplit {
public:
    LocalSplit(HttpConnection& connection, const std::string& filePath, const SplitFolder& split, const SplitInfo& info)
        : m_connection(connection), m_filePath(filePath), m_split(split), m_info(info) {}

    std::string piecePath(int64_t piece) const { return m_split.folder + "/" + SplitFolder::pieceName(piece); }

    // Has the transfer program cut the piece into `path` when it is missing, and waits for it.
    bool makePresent(int64_t piece, const std::string& path) {
        const PieceSpan span = splitPieceSpan(piece, m_info.splitSeconds);
        // Waiting for the piece is producing the reply: the idle sweep leaves the connection open.
        const SessionWait wait(m_connection.session(), TransferEngineRequests::kSplitTimeoutMs);
        const bool present = SplitPieceGate::instance().makePresent(
            path,
            [&] {
                return TransferEngineRequests::SplitFile(m_filePath, static_cast<int>(piece),
                                                         static_cast<int>(span.startSeconds),
                                                         static_cast<int>(span.endSeconds), m_connection.output(),
                                                         false);
            },
            [&] { return m_connection.isClosed(); });
        if (!present && !m_connection.isClosed()) logError("Split file %d  for file %s error", static_cast<int>(piece), m_filePath.c_str());
        return present;
    }
    bool makePresent(int64_t piece) { return makePresent(piece, piecePath(piece)); }

    // The look-ahead: asks for the piece without waiting, when it is missing and not asked for yet.
    void requestSplitPiece(int64_t piece) {
        if (piece > pieceCount()) return;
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

    int64_t pieceCount() const { return splitPieceCount(m_info.durationMs, m_info.splitSeconds); }

    void sendWhole() {
        SplitStreamSender stream(m_connection);
        stream.sendHead();
        stream.sendMetaData(piecePath(1), placeholderKeyFrames(m_info.durationMs), m_info.durationMs);
        uint32_t offset = 0;
        for (int64_t piece = 1; piece <= pieceCount() && !stream.closed(); ++piece) {
            if (!makePresent(piece)) break;
            requestSplitPiece(piece + 1);
            offset = stream.forwardPiece(piecePath(piece), offset);
        }
        // Also after a client that left: the pieces may all be there by now.
        markSplitFolderFinished(m_split, pieceCount());
        stream.finish();
    }

    void sendFrom(const SplitStart& start, const std::map<int64_t, std::string>& listed) {
        SplitStreamSender stream(m_connection);
        stream.sendHead();
        stream.sendSeekHead(piecePath(1));
        requestSplitPiece(start.piece + 1);
        uint32_t offset = stream.forwardPieceFrom(piecePath(start.piece), start.offsetMs,
                                                  static_cast<uint32_t>(start.offsetMs));
        for (int64_t piece = start.piece + 1; piece <= pieceCount() && !stream.closed(); ++piece) {
            // Only the pieces the folder listed when the delivery began; the others are passed over.
            const auto entry = listed.find(piece);
            if (entry == listed.end()) continue;
            if (!makePresent(piece, entry->second)) break;
            requestSplitPiece(piece + 1);
            offset = stream.forwardPiece(entry->second, offset);
        }
        stream.finish();
    }

private:
    HttpConnection& m_connection;
    const std::string& m_filePath;
    const SplitFolder& m_split;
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
    const std::optional<SplitInfo> info = readSplitInfo(
        *split,
        [&]() -> std::optional<int64_t> {
            const SessionWait wait(connection.session(), TransferEngineRequests::kStreamInfoTimeoutMs);
            const int duration = TransferEngineRequests::GetFileDuration(path);
            if (duration < 0) {
                logError("Get file duration error: %s", path.c_str());
                return std::nullopt;
            }
            return duration;
        },
        [&]() -> std::optional<int> { return connection.context().splitFileSeconds; });
    if (!info) {
        connection.sendStatus("503 Service Unavailable");
        return;
    }
    LocalSplit delivery(connection, path, *split, *info);
    if (!start.empty()) logDebug("%s", start.c_str());
    answerSplitRequest(connection, delivery, start, info->splitSeconds, path,
                       [&](const SplitStart& from) { delivery.sendFrom(from, listed); });
}
