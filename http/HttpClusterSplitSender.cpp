// Split files held by another cluster node: this server keeps a split folder of its own where the file
// would lie, has the node cut each piece it lacks, downloads it with zelkfetch and delivers the pieces
// as a local split delivery does. Once every piece is here the folder is marked finished and served
// locally from then on.
#include "http/FileMediaSenders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/Log.h"
#include "common/SendCommandClient.h"
#include "common/ServerUtil.h"
#include "http/HttpConnection.h"
#include "http/HttpServerContext.h"
#include "http/SplitFilePlan.h"
#include "http/SplitFolderFiles.h"
#include "http/SplitPieceGate.h"
#include "http/SplitPieceRun.h"
#include "http/SplitReply.h"
#include "http/SplitStreamSender.h"
#include "netlib/SessionRef.h"
#include "platform/Clock.h"
#include "server/remote/TransferEngineRequests.h"
#include "server/remote/TransferEngineText.h"

namespace {

constexpr int kFetchTries = 5;
// What one download of a piece may take while the connection waits for it (the downloader bounds each
// of its steps, not the whole): the idle sweep leaves the connection open that long per try.
constexpr int64_t kFetchTimeoutMs = 60000;
// The node answers these when its own transfer program has answered it: the wait covers that one
// and the node's own connection.
constexpr int kDurationTimeoutMs = TransferEngineRequests::kStreamInfoTimeoutMs + SendCommandClient::kDefaultTimeoutMs;
constexpr int kSplitTimeoutMs = TransferEngineRequests::kSplitTimeoutMs + SendCommandClient::kDefaultTimeoutMs;

// The "SplitClusterFile" body with the spacing the nodes have always been sent.
std::string splitClusterBody(const std::string& urlPath, int64_t piece, int64_t startTime, int64_t endTime,
                             const std::string& channel) {
    return "{\"url\":" + jsonQuoted(urlPath) + ", \"index\":" + std::to_string(piece) +
           ",\"startTime\":" + std::to_string(startTime) + ",\"endTime\":" + std::to_string(endTime) +
           ",\"channel\":" + jsonQuoted(channel) + "}";
}

// The node that holds the file, asked over the command channel with its key.
class HoldingNode {
public:
    explicit HoldingNode(const RegisterInfo& node) : m_node(node), m_client(node.ip.c_str(), node.commandPort) {}

    int getClusterVideoInfo(const std::string& path) const {
        logDebug("Do GetVideoInfo ip: %s, port:%d", m_node.ip.c_str(), m_node.commandPort);
        const std::string reply = m_client.sendWithKey("GetVideoInfo", path.c_str(), m_node.key.c_str(), kDurationTimeoutMs);
        logDebugText("Do GetVideoInfo result: " + reply);
        return std::atoi(reply.c_str());
    }

    int getClusterSplitSeconds(const std::string& path) const {
        return std::atoi(m_client.sendWithKey("GetClusterSplitSeconds", path.c_str(), m_node.key.c_str()).c_str());
    }

    int64_t splitClusterFile(const std::string& path, int64_t piece, const PieceSpan& span,
                             const std::string& channel) const {
        logDebug("Do SplitClusterFile ip: %s, port:%d", m_node.ip.c_str(), m_node.commandPort);
        const std::string body = splitClusterBody(path, piece, span.startSeconds, span.endSeconds, channel);
        logDebugText("Before Doing SplitClusterFile result: " + body);
        const std::string reply = m_client.sendWithKey("SplitClusterFile", body.c_str(), m_node.key.c_str(), kSplitTimeoutMs);
        logDebugText("End Doing SplitClusterFile result: " + reply);
        return std::strtoll(reply.c_str(), nullptr, 10);
    }

    const RegisterInfo& node() const { return m_node; }

private:
    const RegisterInfo m_node;
    const SendCommandClient m_client;
};

// Runs the downloader and checks what it left: a file of exactly the size the node reported. A file of
// another size is deleted.
bool fetchClusterPiece(const std::vector<std::string>& arguments, const std::string& destination, int64_t expectedSize) {
    (void)ServerUtil::runAndWait(arguments);
    struct stat info {};
    if (::stat(destination.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (static_cast<int64_t>(info.st_size) == expectedSize) return true;
    logWarn("downloaded piece %s has %lld bytes instead of %lld; it is deleted", destination.c_str(),
            static_cast<long long>(info.st_size), static_cast<long long>(expectedSize));
    ::unlink(destination.c_str());
    return false;
}

// One delivery of a cluster file; shared by the steps of the delivery.
class ClusterSplit : public std::enable_shared_from_this<ClusterSplit> {
public:
    ClusterSplit(HttpConnection& connection, const std::shared_ptr<const HoldingNode>& node, const SplitFolder& split,
                 const SplitInfo& info, const std::string& fileName)
        : m_connection(connection), m_node(node), m_split(split), m_info(info), m_fileName(fileName) {}

    std::string piecePath(int64_t piece) const { return m_split.folder + "/" + SplitFolder::pieceName(piece); }
    int64_t pieceCount() const { return splitPieceCount(m_info.durationMs, m_info.splitSeconds); }

    // Next on the line: the piece fetched when missing, on the blocking pool; then `then` is told
    // whether it is there.
    void whenPresent(int64_t piece, std::function<void(bool)> then) {
        auto self = shared_from_this();
        // A fetch is the node's cut and the download's tries.
        whenPiecePresent(
            m_connection, piecePath(piece),
            [self, piece] {
                return SplitPieceGate::instance().makeUnlessPending(self->piecePath(piece),
                                                                    [&] { return self->fetch(piece); });
            },
            std::move(then), kSplitTimeoutMs + kFetchTries * kFetchTimeoutMs, BlockingJobPool::Kind::kClusterNode);
    }

    void sendWhole() {
        auto stream = std::make_shared<SplitStreamSender>(m_connection);
        stream->sendHead();
        stream->sendMetaData(piecePath(1), placeholderKeyFrames(m_info.durationMs), m_info.durationMs);
        runSplitPieces(m_connection, pieceRun(stream), 1);
    }

    void sendFrom(const SplitStart& start) {
        auto stream = std::make_shared<SplitStreamSender>(m_connection);
        stream->sendHead();
        stream->sendSeekHead(piecePath(1));
        stream->forwardPiece(piecePath(start.piece), static_cast<uint32_t>(start.offsetMs), start.offsetMs);
        auto self = shared_from_this();
        auto run = pieceRun(stream);
        m_connection.continueWith(
            HttpDeliveryLine::once([self, run, start] { runSplitPieces(self->m_connection, run, start.piece + 1); }));
    }

private:
    // Has the node cut the piece and downloads it: the node's answer is the size the file must have.
    bool fetch(int64_t piece) {
        const std::string& urlPath = m_connection.urlPath();
        const int64_t size = m_node->splitClusterFile(urlPath, piece, splitPieceSpan(piece, m_info.splitSeconds),
                                                     m_connection.channel());
        if (size <= 0) {
            logError("Split cluster file %d  for file %s error", static_cast<int>(piece), m_fileName.c_str());
            return false;
        }
        const std::string destination = piecePath(piece);
        const std::vector<std::string> arguments = {
            m_connection.context().rootFolder + "zelkfetch",
            clusterPieceUrl(m_node->node().ip, m_node->node().httpPort, urlPath, m_connection.channel(), piece),
            destination};
        const int64_t began = platform::nowMs();
        bool fetched = false;
        for (int attempt = 0; attempt < kFetchTries && !fetched; ++attempt) {
            logInfoText(arguments[0] + " " + arguments[1] + " " + arguments[2]);
            fetched = fetchClusterPiece(arguments, destination, size);
        }
        if (!fetched) {
            logError("2 Split cluster file %d  for file %s error", static_cast<int>(piece), m_fileName.c_str());
            return false;
        }
        logDebug("download file cost: %d", static_cast<int>(platform::nowMs() - began));
        addSplitPieceEntry(m_split, piece, SplitFolder::pieceName(piece));
        return true;
    }

    std::shared_ptr<SplitPieceRun> pieceRun(const std::shared_ptr<SplitStreamSender>& stream) {
        auto self = shared_from_this();
        auto run = std::make_shared<SplitPieceRun>();
        run->folder = m_split.folder;
        run->stream = stream;
        run->pieceCount = pieceCount();
        run->pathOf = [self](int64_t piece) -> std::optional<std::string> { return self->piecePath(piece); };
        run->makePresent = [self](int64_t piece, const std::string&, std::function<void(bool)> then) {
            self->whenPresent(piece, std::move(then));
        };
        run->atEnd = [self] { markSplitFolderFinished(self->m_split, self->pieceCount()); };
        return run;
    }

    HttpConnection& m_connection;
    const std::shared_ptr<const HoldingNode> m_node;
    const SplitFolder m_split;
    const SplitInfo m_info;
    const std::string m_fileName;
};

}  // namespace

void FileMediaSenders::sendClusterSplitFile(HttpConnection& connection, const std::string& start,
                                            const std::string& urlPath) {
    // "/app/file": the file would lie where the application keeps its files on this server.
    const std::string rest = urlPath.empty() ? std::string() : urlPath.substr(1);
    const size_t slash = rest.find('/');
    const std::string app = rest.substr(0, slash);
    const std::string file = slash == std::string::npos ? std::string() : rest.substr(slash + 1, rest.find('?', slash) - slash - 1);
    const std::string localPath = file.empty() ? std::string() : ServerUtil::getVodFilePath(app, file, false);
    if (localPath.empty()) {
        connection.sendStatus("404 Not Found");
        return;
    }
    const std::optional<SplitFolder> split = openSplitFolder(localPath, connection.channel());
    if (!split) {
        connection.sendStatus("503 Service Unavailable");
        return;
    }
    // The node is asked on the blocking pool: its answers may take as long as its transfer program's.
    auto node = std::make_shared<const HoldingNode>(connection.clusterNode());
    auto info = std::make_shared<std::optional<SplitInfo>>();
    connection.continueAfterJob(
        [&connection, node, info, split = *split, urlPath] {
            *info = readSplitInfo(
                split,
                [&]() -> std::optional<int64_t> {
                    // A connection always has its session; checked all the same, since the compiler
                    // follows the wait's counted reference, which accepts a null, into a load through it.
                    IoSession* const session = connection.session();
                    if (session == nullptr) return std::nullopt;
                    const SessionWait wait(session, kDurationTimeoutMs);
                    const int duration = node->getClusterVideoInfo(urlPath);
                    if (duration >= 1) return duration;
                    logError("Get file duration for cluster file error: %s", urlPath.c_str());
                    return std::nullopt;
                },
                [&]() -> std::optional<int> {
                    const int seconds = node->getClusterSplitSeconds(urlPath);
                    if (seconds >= 1) return seconds;
                    logError("Get file split seconds for cluster file error: %s", urlPath.c_str());
                    return std::nullopt;
                });
        },
        [&connection, node, info, split = *split, urlPath, start, rest] {
            if (!*info) {
                connection.sendStatus("503 Service Unavailable");
                return;
            }
            auto delivery = std::make_shared<ClusterSplit>(connection, node, split, **info, rest);
            answerSplitRequest(connection, delivery, start, (*info)->splitSeconds, urlPath,
                               [delivery](const SplitStart& from) { delivery->sendFrom(from); });
        },
        kDurationTimeoutMs + SendCommandClient::kDefaultTimeoutMs, BlockingJobPool::Kind::kClusterNode);
}
