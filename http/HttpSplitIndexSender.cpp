// Finished split folders: served from their pieces alone through the key-frame index of all pieces,
// which the first delivery builds and keeps as Z/N.vsplit.meta.
#include "http/FileMediaSenders.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/Log.h"
#include "common/PathJoin.h"
#include "files/FLVReader.h"
#include "files/KeyFrameMeta.h"
#include "files/SplitFileMeta.h"
#include "http/HttpConnection.h"
#include "http/SplitFilePlan.h"
#include "http/SplitFolderFiles.h"
#include "http/SplitStreamSender.h"

namespace {

int64_t fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

// The index of the listed pieces, written to Z/N.vsplit.meta. False when no piece is listed.
bool buildIndex(const SplitFolder& split, const std::map<uint32_t, std::string>& pieces) {
    std::vector<std::unique_ptr<KeyFrameMeta>> keyFrames;
    std::vector<SplitFileMeta::PieceSource> sources;
    for (const auto& [number, path] : pieces) {
        FLVReader reader(path, true, true);
        const KeyFrameMeta* index = reader.analyzeKeyFrames();
        SplitFileMeta::PieceSource source;
        source.number = number;
        if (index != nullptr) {
            keyFrames.push_back(index->clone());
            source.index = keyFrames.back().get();
            source.fileSize = static_cast<uint64_t>(fileSize(path));
        } else {
            logWarn("key meta info is null for %s", path.c_str());
        }
        sources.push_back(source);
    }
    if (sources.empty()) {
        logError("There is no split file, it is not correct for splitting");
        return false;
    }
    if (!SplitFileMeta::build(sources).save(split.keyFrameIndex())) {
        logError("write file error %s", split.keyFrameIndex().c_str());
    }
    return true;
}

// The pieces [Files] lists, numbered from 1 up to the first number without an entry, by number.
std::map<uint32_t, std::string> listedPieces(const SplitFolder& split) {
    std::map<uint32_t, std::string> pieces;
    for (const ListedPiece& piece : readListedPieces(split)) {
        if (std::optional<std::string> path = splitPiecePath(split, piece.fileName)) pieces[piece.number] = *path;
    }
    return pieces;
}

std::string pieceOf(const std::map<uint32_t, std::string>& pieces, uint32_t number) {
    const auto found = pieces.find(number);
    return found == pieces.end() ? std::string() : found->second;
}

}  // namespace

void FileMediaSenders::sendSplitFileByMeta(HttpConnection& connection, const std::string& start,
                                           const std::string& folder) {
    const SplitFolder split = SplitFolder::ofFolder(folder);
    if (split.name.empty()) {
        connection.sendStatus("404 Not Found");
        return;
    }
    const std::map<uint32_t, std::string> pieces = listedPieces(split);
    if (!pathExists(split.keyFrameIndex()) && !buildIndex(split, pieces)) {
        connection.sendStatus("404 Not Found");
        return;
    }
    if (!pathExists(split.keyFrameIndex())) {
        logError("There is no metadata file for split file %s", folder.c_str());
        connection.sendStatus("503 Service Unavailable");
        return;
    }
    SplitFileMeta index;
    if (!index.load(split.keyFrameIndex()) || index.pieces.empty()) {
        logError("error in loading metadata file for split file %s", folder.c_str());
        connection.sendStatus("503 Service Unavailable");
        return;
    }

    // Seconds beyond the int range lie past the end of any file; held there, the product cannot overflow.
    const int64_t startMs =
        std::clamp<int64_t>(splitStartSeconds(start), std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max()) * 1000;
    auto stream = std::make_shared<SplitStreamSender>(connection);
    size_t next = 0;
    if (start.empty()) {
        stream->sendHead();
        stream->sendMetaData(pieceOf(pieces, 1), indexKeyFrames(index), index.totalDuration);
    } else {
        logDebug("%s", start.c_str());
        IndexStart from;
        (void)selectIndexStart(index, startMs, from);
        stream->sendHead();
        stream->sendSeekHead(split.folder + "/" + SplitFolder::pieceName(1));
        const SplitPieceMeta& entry = index.pieces[from.entry];
        const std::string path = pieceOf(pieces, entry.number);
        // The tags carry their time in the whole file.
        if (!path.empty()) stream->forwardPiece(path, entry.startTime, startMs - from.baseMs);
        next = from.entry + 1;
    }
    // Every piece is here: the forwards follow one another on the line (each ends early once the
    // connection has closed).
    for (; next < index.pieces.size(); ++next) {
        const SplitPieceMeta& entry = index.pieces[next];
        const std::string path = pieceOf(pieces, entry.number);
        if (!path.empty()) stream->forwardPiece(path, entry.startTime);
    }
    stream->finish();
}
