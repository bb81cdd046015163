/*
 * Implements the gate as one map from piece path to Work, guarded by a single mutex. claim marks
 * an entry running. runClaimed runs the work outside the lock, and its Release guard then either
 * erases the entry or turns it into a timed wait. makeUnlessPending and requestAhead both check
 * the file first, then claim, then run.
 */
#include "http/SplitPieceGate.h"

#include <iterator>

#include "common/PathJoin.h"
#include "platform/Clock.h"

SplitPieceGate& SplitPieceGate::instance() {
    static SplitPieceGate gate;
    return gate;
}

bool SplitPieceGate::claim(const std::string& piecePath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = platform::nowMs();
    // Ahead requests whose wait is over describe nothing any more.
    for (auto it = m_work.begin(); it != m_work.end();) {
        // Swept on every claim so that expired waits do not pile up in the map; running entries
        // are kept.
        it = !it->second.running && it->second.awaitUntil <= now ? m_work.erase(it) : std::next(it);
    }
    // operator[] creates an idle entry for a path seen for the first time, and the check below
    // lets that entry through.
    Work& work = m_work[piecePath];
    if (work.running || work.awaitUntil > now) return false;
    work.running = true;
    return true;
}

bool SplitPieceGate::pending(const std::string& piecePath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_work.find(piecePath);
    return found != m_work.end() && (found->second.running || found->second.awaitUntil > platform::nowMs());
}

bool SplitPieceGate::runClaimed(const std::string& piecePath, const std::function<bool()>& work, int64_t awaitMs) {
    bool succeeded = false;
    // The claim ends however the work ends, an exception included.
    struct Release {
        SplitPieceGate& gate;
        const std::string& path;
        const bool& succeeded;
        int64_t awaitMs;
        ~Release() {
            std::lock_guard<std::mutex> lock(gate.m_mutex);
            // Only a successful ask with a positive wait leaves an entry behind. makeUnlessPending
            // passes 0, so its entry is always erased.
            if (succeeded && awaitMs > 0) {
                Work& entry = gate.m_work[path];
                entry.running = false;
                entry.awaitUntil = platform::nowMs() + awaitMs;
            } else {
                gate.m_work.erase(path);
            }
        }
    } release{*this, piecePath, succeeded, awaitMs};
    succeeded = work();
    return succeeded;
}

SplitPieceGate::Piece SplitPieceGate::makeUnlessPending(const std::string& piecePath, const std::function<bool()>& make) {
    if (pathExists(piecePath)) return Piece::kPresent;
    if (!claim(piecePath)) return Piece::kPending;
    // The file is checked again because make returning true does not by itself prove the piece is
    // on disk.
    return runClaimed(piecePath, make, 0) && pathExists(piecePath) ? Piece::kPresent : Piece::kMissing;
}

void SplitPieceGate::requestAhead(const std::string& piecePath, const std::function<bool()>& ask, int64_t awaitMs) {
    if (pathExists(piecePath) || !claim(piecePath)) return;
    (void)runClaimed(piecePath, ask, awaitMs);
}
