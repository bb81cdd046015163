/*
 * Computes the names, piece counts, time spans and key-frame lists of split deliveries from plain
 * values, and turns the [Files] section of an ini into a list of pieces. SplitFolder derives the
 * folder and the base name N that every other file name is built from. The counting and locating
 * functions share one rule: piece n covers seconds (n - 1) × S up to n × S. The key-frame
 * functions read SplitFileMeta pieces whose startTime and times are milliseconds.
 */
#include "http/SplitFilePlan.h"

#include <cstdlib>
#include <limits>

#include "common/IniFile.h"
#include "files/SplitFileMeta.h"

namespace {

const std::string kSplitEnding = ".vsplit";
// No file lasts longer; beyond it the milliseconds would not fit the media timeline's arithmetic.
constexpr int64_t kMaxStartSeconds = std::numeric_limits<int32_t>::max();

}  // namespace

SplitFolder SplitFolder::ofFile(const std::string& filePath, const std::string& channel) {
    SplitFolder split;
    split.folder = filePath + kSplitEnding + (channel.empty() ? "" : "/" + channel);
    // N is the text after the last '/'. With no '/', rfind gives npos and npos + 1 wraps to 0, so
    // N is the whole path; the channel changes only the folder, never N.
    split.name = filePath.substr(filePath.rfind('/') + 1);
    return split;
}

SplitFolder SplitFolder::ofFolder(const std::string& folder) {
    SplitFolder split;
    split.folder = folder;
    size_t end = folder.size();
    // Walks the components from the right and stops at the first one that ends in ".vsplit": for
    // "/v/a.mp4.vsplit/ch", "ch" is passed over and N becomes "a.mp4". A trailing '/' gives an
    // empty component, which is skipped the same way.
    while (end > 0) {
        const size_t begin = folder.find_last_of('/', end - 1);
        const size_t first = begin == std::string::npos ? 0 : begin + 1;
        const std::string component = folder.substr(first, end - first);
        // A component that is exactly ".vsplit" does not count, so this branch never sets an empty
        // N.
        if (component.size() > kSplitEnding.size() &&
            component.compare(component.size() - kSplitEnding.size(), kSplitEnding.size(), kSplitEnding) == 0) {
            split.name = component.substr(0, component.size() - kSplitEnding.size());
            break;
        }
        if (begin == std::string::npos) break;
        end = begin;
    }
    return split;
}

int64_t splitPieceCount(int64_t durationMs, int splitSeconds) {
    if (durationMs <= 0 || splitSeconds <= 0) return 0;
    const int64_t pieceMs = static_cast<int64_t>(splitSeconds) * 1000;
    // Rounds up: D = 95000 and S = 30 give 95000 / 30000 = 3 whole pieces, plus one for the 5000
    // ms left over, so 4.
    return durationMs / pieceMs + (durationMs % pieceMs != 0 ? 1 : 0);
}

PieceSpan splitPieceSpan(int64_t piece, int splitSeconds) {
    return {(piece - 1) * splitSeconds, piece * splitSeconds};
}

// strtoll stops at the first non-digit, so "12.5" gives 12.
int64_t splitStartSeconds(const std::string& start) { return std::strtoll(start.c_str(), nullptr, 10); }

bool locateSplitStart(int64_t startSeconds, int splitSeconds, SplitStart& out) {
    if (startSeconds < 0 || startSeconds > kMaxStartSeconds || splitSeconds <= 0) return false;
    // Example: a start of 95 s with S = 30 gives piece 95 / 30 + 1 = 4, pieceStartMs 90000 and
    // offsetMs 5000. The bound checked above keeps startSeconds × 1000 far inside int64.
    out.piece = startSeconds / splitSeconds + 1;
    out.pieceStartMs = (out.piece - 1) * splitSeconds * 1000;
    out.offsetMs = startSeconds * 1000 - out.pieceStartMs;
    return true;
}

std::vector<AnnouncedKeyFrame> placeholderKeyFrames(int64_t durationMs) {
    std::vector<AnnouncedKeyFrame> keyFrames;
    // Only whole seconds count: D = 2500 gives {0, 0} and {100, 1}, and a duration under 1000 ms
    // or not positive gives no entries.
    for (int64_t i = 0; i < durationMs / 1000; ++i) {
        keyFrames.push_back({static_cast<uint64_t>(i) * 100, static_cast<int32_t>(i)});
    }
    return keyFrames;
}

std::vector<AnnouncedKeyFrame> indexKeyFrames(const SplitFileMeta& index) {
    std::vector<AnnouncedKeyFrame> keyFrames;
    for (const SplitPieceMeta& piece : index.pieces) {
        // Positions and times are paired by index, and entries past the shorter list are left out.
        // Example: a piece starting at 30000 ms with a time of 1500 ms yields second 31.
        for (size_t k = 0; k < piece.positions.size() && k < piece.times.size(); ++k) {
            const int64_t ms = static_cast<int64_t>(piece.startTime) + piece.times[k];
            keyFrames.push_back({piece.byteOffset + piece.positions[k], static_cast<int32_t>(ms / 1000)});
        }
    }
    return keyFrames;
}

bool selectIndexStart(const SplitFileMeta& index, int64_t startMs, IndexStart& out) {
    if (index.pieces.empty()) return false;
    out.entry = index.pieces.size() - 1;
    // A linear scan for the first pair of neighbouring entries that brackets startMs; when no pair
    // does, the last entry set above stays chosen.
    for (size_t p = 0; p + 1 < index.pieces.size(); ++p) {
        if (index.pieces[p].startTime <= startMs && startMs < index.pieces[p + 1].startTime) {
            out.entry = p;
            break;
        }
    }
    out.baseMs = index.pieces[out.entry].startTime;
    return true;
}

bool isSplitPieceFileName(const std::string& value) {
    if (value.empty() || value == "." || value == "..") return false;
    // Bytes are compared unsigned, so bytes of 0x80 and above, as in UTF-8 names, pass instead of
    // falling under the control-character test.
    for (unsigned char c : value) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::vector<ListedPiece> listedSplitPieces(const IniFile& ini) {
    std::vector<ListedPiece> pieces;
    // Numbering goes on past a skipped entry, so each ListedPiece keeps its key from the file. The
    // loop ends at the first key for which getValue returns non-zero or an empty value.
    for (uint32_t number = 1;; ++number) {
        std::string value;
        std::string comment;
        if (ini.getValue("Files", std::to_string(number), value, comment) != 0 || value.empty()) break;
        if (isSplitPieceFileName(value)) pieces.push_back({number, value});
    }
    return pieces;
}

std::string clusterPieceUrl(const std::string& ip, int httpPort, const std::string& urlPath, const std::string& channel,
                            int64_t piece) {
    static const char kHex[] = "0123456789ABCDEF";
    static const std::string kKept = "-._~!$&'()*+,;=:@/";
    const std::string path =
        urlPath + kSplitEnding + "/" + (channel.empty() ? "" : channel + "/") + SplitFolder::pieceName(piece);
    std::string url = "http://" + ip + ":" + std::to_string(httpPort);
    // Each byte outside the kept set becomes '%' and two upper-case hex digits, so a space becomes
    // "%20". The ip and port are not encoded, and '/' stays so that the path keeps its separators.
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool alphanumeric = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
        if (alphanumeric || kKept.find(c) != std::string::npos) {
            url += c;
        } else {
            url += '%';
            url += kHex[byte >> 4];
            url += kHex[byte & 0x0F];
        }
    }
    return url;
}
