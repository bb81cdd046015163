#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

// The real paths of the folders the settings name (data, VOD, web, HLS, time-shift, the record index), so
// that the disk threads count a job on a file under one of them under the disk it really touches, not
// under the file system of a symbolic link that leads there (an operator links a channel's data folder to
// another disk). Each folder is resolved through its links on a disk thread when the settings are read or
// changed; the call is named by the folder, so it counts under the link's own file system until the folder
// was resolved once, and one that does not return leaves the folder counted there until it does. Links
// below these folders (a channel's own folder, a VOD file) are not resolved: a job on them counts under the
// file system of the link's own path. Safe from any thread.
class ResolvedFolders {
public:
    static ResolvedFolders& instance();

    // The folders that `source` (one settings file, say) names now, in place of those it named before,
    // each resolved by a call on DiskWriterPool::calls(); until its call returns, a folder keeps what it
    // resolved to before. Empty ones are left out.
    void resolve(const std::string& source, const std::vector<std::string>& folders);
    // `path` with the longest resolved folder it starts with (by whole components) replaced by that folder's
    // real path; `path` as it is when it is under none. A relative path counts from the working folder of
    // the process.
    std::string realPathOf(const std::string& path) const;

    // What resolve's call records: `folder` of `source` is `realPath`. For tests, too.
    void set(const std::string& source, const std::string& folder, const std::string& realPath);

private:
    ResolvedFolders();
    std::string absolute(const std::string& path) const;

    std::string m_workingFolder = "/";
    mutable std::mutex m_mutex;
    // m_mutex: by source, its folders' normal forms and their real paths ("" while not resolved yet).
    std::map<std::string, std::map<std::string, std::string>> m_folders;
};
