#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/SplitFilePlan.h"

// The split folder on disk, as the deliveries use it.

// The split folder of a VOD file (F + ".vsplit", or its subfolder named after the channel), created
// with its parents when missing. Nothing when the channel names anything but a folder inside
// F + ".vsplit" or the folder cannot be created.
std::optional<SplitFolder> openSplitFolder(const std::string& filePath, const std::string& channel);
// Z/<file name> for a piece's file name that names a file inside the folder; nothing otherwise.
std::optional<std::string> splitPiecePath(const SplitFolder& split, const std::string& fileName);
// Creates the empty marker Z/N.finish when Z/1.ada .. Z/P.ada all exist (P may be 0).
void markSplitFolderFinished(const SplitFolder& split, int64_t pieceCount);

// Z/N.ini as the deliveries read and change it: always under the exclusive lock
// on Z/N.ini.lock (a file that is never deleted), the lock the transfer program's split task takes to
// add its [Files] entry, so that no writer's save loses another's change. Any thread may call these;
// they block while another process or thread holds the lock.

struct SplitInfo {
    int64_t durationMs = 0;  // D
    int splitSeconds = 0;    // S, at least 1
};

// [Info] duration and splitSeconds of the folder. A value that is missing is asked for (outside the
// lock: asking may take long) and saved. Nothing when an ask fails (it logs why) or when the split
// length in the file is not a positive number.
std::optional<SplitInfo> readSplitInfo(const SplitFolder& split,
                                       const std::function<std::optional<int64_t>()>& askDuration,
                                       const std::function<std::optional<int>()>& askSplitSeconds);

// Sets the [Files] entry of piece n to the piece's file name (no comment) and saves the file.
void addSplitPieceEntry(const SplitFolder& split, int64_t piece, const std::string& fileName);

// The pieces that [Files] lists, as listedSplitPieces reads them.
std::vector<ListedPiece> readListedPieces(const SplitFolder& split);
