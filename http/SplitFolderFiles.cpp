/*
 * Applies the split-plan rules to the disk: it creates and resolves split folders, writes the
 * finish marker, and keeps the [Info] and [Files] sections of N.ini. Every read or change of N.ini
 * happens inside a LockedIniFile scope. readSplitInfo drops the lock while it calls back for
 * missing values, then takes it again to save them.
 */
#include "http/SplitFolderFiles.h"

#include <cstdlib>

#include "common/AtomicFileWrite.h"
#include "common/IniFile.h"
#include "common/LockedIniFile.h"
#include "common/Log.h"
#include "common/PathJoin.h"
#include "common/ServerUtil.h"

std::optional<SplitFolder> openSplitFolder(const std::string& filePath, const std::string& channel) {
    // The folder is built without the channel so that the channel can be joined through
    // joinOutsideName, which can refuse it, rather than by ofFile's plain concatenation. N stays
    // the VOD file's name either way.
    SplitFolder split = SplitFolder::ofFile(filePath, "");
    if (!channel.empty()) {
        const std::optional<std::string> folder = joinOutsideName(split.folder, channel);
        if (!folder) {
            logError("channel %s names no split folder of %s", channel.c_str(), filePath.c_str());
            return std::nullopt;
        }
        split.folder = *folder;
    }
    // Success is judged by isFolder afterwards, so a folder that already existed counts as opened.
    ServerUtil::createDirectories(split.folder);
    if (!isFolder(split.folder)) {
        logError("cannot create the split folder %s", split.folder.c_str());
        return std::nullopt;
    }
    return split;
}

std::optional<std::string> splitPiecePath(const SplitFolder& split, const std::string& fileName) {
    if (!isSplitPieceFileName(fileName)) return std::nullopt;
    return joinOutsideName(split.folder, fileName);
}

void markSplitFolderFinished(const SplitFolder& split, int64_t pieceCount) {
    // Returns at the first missing piece without writing a marker. With pieceCount 0 the loop does
    // nothing and the marker is written at once.
    for (int64_t piece = 1; piece <= pieceCount; ++piece) {
        if (!pathExists(split.folder + "/" + SplitFolder::pieceName(piece))) return;
    }
    // A failed write is only logged; the caller is not told.
    if (!writeFileAtomically(split.finishMarker(), std::string(), 0644)) {
        logWarn("cannot write the finish marker %s", split.finishMarker().c_str());
    }
}

std::optional<SplitInfo> readSplitInfo(const SplitFolder& split,
                                       const std::function<std::optional<int64_t>()>& askDuration,
                                       const std::function<std::optional<int>()>& askSplitSeconds) {
    std::string durationText;
    std::string secondsText;
    {
        const LockedIniFile file(split.iniFile());
        durationText = file.value("Info", "duration");
        secondsText = file.value("Info", "splitSeconds");
    }
    SplitInfo info;
    if (durationText.empty()) {
        const std::optional<int64_t> asked = askDuration();
        if (!asked) return std::nullopt;
        info.durationMs = *asked;
    } else {
        info.durationMs = std::strtoll(durationText.c_str(), nullptr, 10);
    }
    if (secondsText.empty()) {
        const std::optional<int> asked = askSplitSeconds();
        if (!asked) return std::nullopt;
        info.splitSeconds = *asked;
    } else {
        // Text that cannot be parsed yields 0 from strtoll and atoi. A split length below 1 is
        // rejected below, while a duration is taken as parsed.
        info.splitSeconds = std::atoi(secondsText.c_str());
    }
    if (info.splitSeconds < 1) {
        logError("split length %d of %s cannot cut a file", info.splitSeconds, split.iniFile().c_str());
        return std::nullopt;
    }
    // Only a call that had to ask writes, and it fills only keys still empty under the new lock.
    // The returned info holds this call's values even where the file keeps another delivery's.
    if (durationText.empty() || secondsText.empty()) {
        LockedIniFile file(split.iniFile());
        // Another delivery may have saved them meanwhile: its values stay.
        if (file.value("Info", "duration").empty()) {
            file.ini.setValue("Info", "duration", std::to_string(info.durationMs), "");
        }
        if (file.value("Info", "splitSeconds").empty()) {
            file.ini.setValue("Info", "splitSeconds", std::to_string(info.splitSeconds), "");
        }
        (void)file.save();
    }
    return info;
}

void addSplitPieceEntry(const SplitFolder& split, int64_t piece, const std::string& fileName) {
    // An existing entry for the same piece number is replaced, and the result of save is ignored.
    LockedIniFile file(split.iniFile());
    file.ini.setValue("Files", std::to_string(piece), fileName, "");
    (void)file.save();
}

std::vector<ListedPiece> readListedPieces(const SplitFolder& split) {
    // The read takes the same lock as addSplitPieceEntry and the other writers of N.ini.
    const LockedIniFile file(split.iniFile());
    return listedSplitPieces(file.ini);
}
