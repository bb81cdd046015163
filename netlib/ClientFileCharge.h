#pragma once

#include <atomic>
#include <memory>
#include <string>

class AddressDescriptors;
class OpenedFile;

// The descriptor of a file of a disk (OpenedFile::open) that a session sends a range of, counted while
// the range is queued: with the descriptors of the session's address group (AddressDescriptors), and once
// in the process however many sessions send from it (filesHeld), since they share its one descriptor. So
// a client holding a file open counts it with its connection where descriptors are shared out
// (DescriptorShortage). A file held in memory (a copy, a sealed file of the server's own, bytes) holds no
// such descriptor and is not counted.
//
// Threads: charged and given back by whoever queues and drops the range; filesHeld from any thread.
class ClientFileCharge {
public:
    ClientFileCharge() = default;
    // Gives the counts back.
    ~ClientFileCharge();
    ClientFileCharge(const ClientFileCharge&) = delete;
    ClientFileCharge& operator=(const ClientFileCharge&) = delete;

    // Counts `file` for a session of `group` in `addresses`, once; the caller holds the file for as long
    // as the charge lasts.
    void charge(std::shared_ptr<AddressDescriptors> addresses, const std::string& group, const OpenedFile& file);
    // The files of a disk that sessions send from now.
    static int filesHeld() { return s_files.load(std::memory_order_relaxed); }

private:
    static std::atomic<int> s_files;

    std::shared_ptr<AddressDescriptors> m_addresses;  // null while nothing is charged
    std::string m_group;
    const OpenedFile* m_file = nullptr;  // not owned
};
