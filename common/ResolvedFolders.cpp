/*
 * Keeps, for each settings source, a map from each named folder's absolute normal form to its real
 * path; calls queued on the disk pool fill those real paths in later. resolve swaps in a source's
 * new folder set under the mutex and carries earlier real paths over. It then queues one realpath
 * call per folder, outside the lock. set records a result only while the source still names that
 * folder. realPathOf rewrites a path by the longest resolved folder that prefixes it by whole
 * components.
 */
#include "common/ResolvedFolders.h"

#include "common/DiskWriterPool.h"
#include "common/Log.h"
#include "common/MountTable.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <unistd.h>

ResolvedFolders& ResolvedFolders::instance() {
    static ResolvedFolders* const folders = new ResolvedFolders();  // pool threads may still ask it at exit
    return *folders;
}

ResolvedFolders::ResolvedFolders() {
    // The working folder is asked of the kernel's own record, not of the disk it is on.
    char folder[PATH_MAX];
    // When getcwd fails, m_workingFolder stays "/", so relative paths count from the root.
    if (::getcwd(folder, sizeof folder) != nullptr) m_workingFolder = folder;
}

std::string ResolvedFolders::absolute(const std::string& path) const {
    // With the working folder "/srv", "data" becomes normalPath("/srv/data"), and "/x" is
    // normalized as it stands.
    return MountTable::normalPath(!path.empty() && path[0] == '/' ? path : m_workingFolder + "/" + path);
}

void ResolvedFolders::resolve(const std::string& source, const std::vector<std::string>& folders) {
    std::map<std::string, std::string> named;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::map<std::string, std::string>& earlier = m_folders[source];
        for (const std::string& folder : folders) {
            if (folder.empty()) continue;
            const std::string normal = absolute(folder);
            const auto known = earlier.find(normal);
            // A folder named again keeps its earlier real path, so realPathOf goes on using it
            // until the new call returns; a newly named folder starts as "" (unresolved).
            named[normal] = known == earlier.end() ? "" : known->second;
        }
        // Folders the source no longer names are dropped here, so a late call for one of them
        // finds nothing in set.
        earlier = named;
    }
    for (const auto& entry : named) {
        const std::string& normal = entry.first;
        // The lambda copies source and normal because it runs later, on a disk thread, after this
        // function has returned and the lock is released.
        const bool queued = DiskWriterPool::calls().runCall(normal, [this, source, normal] {
            std::unique_ptr<char, decltype(&std::free)> real(::realpath(normal.c_str(), nullptr), &std::free);
            // A folder not made yet is made by the server itself, not a link: it counts as written.
            if (real) set(source, normal, real.get());
        });
        if (!queued) logWarn("the folder %s is not resolved through its links: no disk thread", normal.c_str());
    }
}

void ResolvedFolders::set(const std::string& source, const std::string& folder, const std::string& realPath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only while the source still names it: its settings may have changed meanwhile.
    const auto named = m_folders.find(source);
    if (named == m_folders.end()) return;
    // The folder is normalized again here, so a direct caller may pass a relative or unnormalized
    // name.
    const auto entry = named->second.find(absolute(folder));
    if (entry != named->second.end()) entry->second = MountTable::normalPath(realPath);
}

std::string ResolvedFolders::realPathOf(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_folders.empty()) return path;
    const std::string normal = absolute(path);
    const std::string* longest = nullptr;
    const std::string* real = nullptr;
    for (const auto& source : m_folders) {
        for (const auto& folder : source.second) {
            const std::string& name = folder.first;
            // Unresolved folders, and any not longer than the best match so far, are skipped, so
            // the longest match wins whatever the map order.
            if (folder.second.empty() || (longest != nullptr && longest->size() >= name.size())) continue;
            // By whole components, "/data" matches "/data" and "/data/x" but not "/database"; "/"
            // matches every path.
            const bool under = normal == name || name == "/" ||
                               (normal.size() > name.size() && normal.compare(0, name.size(), name) == 0 &&
                                normal[name.size()] == '/');
            if (!under) continue;
            longest = &name;
            real = &folder.second;
        }
    }
    if (longest == nullptr) return path;
    // For the root the whole path is kept: real "/mnt" plus "/a/b" gives "/mnt/a/b", whereas
    // substr(1) would lose the slash.
    if (*longest == "/") return *real + normal;
    // Folder "/data" with real path "/mnt/d2" turns "/data/ch1/f" into "/mnt/d2/ch1/f".
    return *real + normal.substr(longest->size());
}
