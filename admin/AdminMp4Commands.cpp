// AdminHandler: the MP4 check and repair.
#include "admin/AdminHandler.h"

#include "admin/Mp4CheckResult.h"
#include "common/RenameNoReplace.h"
#include "common/ServerUtil.h"
#include "files/MP4BoxTypes.h"
#include "files/MP4Reader.h"

#include <cstdio>
#include <unistd.h>

namespace {

Mp4CheckResult checkResult(const MP4Reader& reader) {
    // A file whose box tree ends early (cut off, damaged) is not one that streams as it is.
    if (!reader.isOpen() || !reader.isFullyParsed()) return {1, "fail to open file"};
    bool needSort = reader.needSortAtom();
    bool h264 = reader.getVideoCodecName() == "avc1";
    if (needSort && !h264) return {4, "Need sort atom and is not H264 codec"};
    if (needSort) return {2, "Need sort atom"};
    if (h264) return {0, ""};
    return {3, "Is not H264 codec"};
}

// The path without its last four characters (".mp4"), "_", a new GUID, ".mp4".
std::string repairedName(const std::string& path) {
    std::string stem = path.size() >= 4 ? path.substr(0, path.size() - 4) : std::string();
    return stem + "_" + ServerUtil::newGuidString() + ".mp4";
}

// Writes the file with its media data last to `target`; false, with the reason printed, when the
// source is not a whole MP4 file (a movie box and media data, parsed to its end) or the writing failed.
bool writeRepaired(const std::string& path, const std::string& target) {
    std::printf("Reading mp4 file ...\r\n");
    MP4Reader reader(path, false);
    if (!reader.isOpen()) {
        std::printf("Can't rename the file %s\r\n", path.c_str());
        return false;
    }
    if (!reader.isFullyParsed() || !reader.hasAtom(mp4box::kMoov) || !reader.hasAtom(mp4box::kMdat)) {
        std::printf("The file %s is not a complete mp4 file, it is left as it was\r\n", path.c_str());
        return false;
    }
    std::printf("generating new mp4 file %s...\r\n", target.c_str());
    if (!reader.writeSorted(target)) {
        std::printf("Can't write the file %s\r\n", target.c_str());
        return false;
    }
    std::printf("finish generating new mp4 file %s...\r\n", target.c_str());
    return true;
}

}  // namespace

int AdminHandler::CheckMp4File(const std::string& path) {
    Mp4CheckResult result = checkResult(MP4Reader(path, false));
    std::printf("%s", result.toJson().c_str());
    return result.code;
}

bool AdminHandler::RepairMp4File(const std::string& path) {
    const std::string target = repairedName(path);
    const std::string backup = path + ".bak";
    if (!writeRepaired(path, target)) {
        ::unlink(target.c_str());
        return false;
    }
    if (!renameWithoutReplacing(path, backup)) {
        std::printf("Can't rename the file %s\r\n", path.c_str());
        ::unlink(target.c_str());
        return false;
    }
    if (!renameWithoutReplacing(target, path)) {
        std::printf("Can't rename the file %s\r\n", target.c_str());
        if (!renameWithoutReplacing(backup, path)) std::printf("Can't rename the file %s\r\n", backup.c_str());
        return false;
    }
    ::unlink(backup.c_str());
    return true;
}
