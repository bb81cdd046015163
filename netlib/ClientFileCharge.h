#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class AddressDescriptors;
class OpenedFile;

// The files of a disk that one client's session holds (a file an RTMP or RTSP player plays, a time-shift
// play's hour file, an advert's file, a piece of an HTTP split delivery, a file an HTTP reply sends),
// counted with the session and with its address group among the descriptors of its loops
// (AddressDescriptors), so that what an address holds while descriptors run short (DescriptorShortage)
// is what it truly holds. Made with the session and shared (counted) by every charge of it, since a reader
// is often closed on a disk thread after its session has ended. Safe from any thread.
class ClientFiles {
public:
    ClientFiles(std::shared_ptr<AddressDescriptors> addresses, std::string group);

    // The client holds `count` more files (fewer, when negative).
    void add(int count);
    int held() const { return m_held.load(std::memory_order_relaxed); }
    // Its session was ended to make room: what it holds no longer counts with its address from now on, as
    // its socket does not, although its readers close their files only as its loop ends it. Else a pass
    // that ends an address's connections until it is within its share would end them all.
    void giveBack();

private:
    const std::shared_ptr<AddressDescriptors> m_addresses;
    const std::string m_group;
    std::mutex m_mutex;          // orders the counts' changes with giveBack
    std::atomic<int> m_held{0};  // changed under m_mutex
    bool m_givenBack = false;    // m_mutex
};

// One file that a client holds, counted from the reader's open to its close, however long it pauses:
// with the client's session and address (ClientFiles), and with the files that clients hold in the
// process (filesHeld), which the ports' bound counts with their sessions. A file the client's reader
// opened itself holds a descriptor of its own (chargeOwn); a file of a disk opened for several (OpenedFile)
// holds one descriptor however many clients hold it, and so counts once in the process but with each
// client that holds it (heldBy). A file held in memory (a copy, a sealed file of the server's own, bytes)
// holds no such descriptor and is not counted. A charge without a client (the server's own readers)
// counts nothing.
//
// Threads: a charge is used by one thread at a time (its reader's, or whichever lets go of the last copy
// of a held file); filesHeld from any thread.
class ClientFileCharge {
public:
    ClientFileCharge() = default;
    // Gives the counts back.
    ~ClientFileCharge() { release(); }
    ClientFileCharge(const ClientFileCharge&) = delete;
    ClientFileCharge& operator=(const ClientFileCharge&) = delete;

    // Counts a descriptor that the client's reader holds alone, once; nothing without a client.
    void chargeOwn(std::shared_ptr<ClientFiles> client);
    // Gives the counts back now: the reader has closed its file.
    void release();
    // `file`, counted with the client until the last copy of the result goes (a file range in the send
    // queue, a piece waiting for room, a sender's step); `file` itself when there is nothing to count.
    static std::shared_ptr<OpenedFile> heldBy(const std::shared_ptr<ClientFiles>& client,
                                              std::shared_ptr<OpenedFile> file);
    // The descriptors of the files that clients hold now.
    static int filesHeld() { return s_files.load(std::memory_order_relaxed); }

private:
    static std::atomic<int> s_files;

    std::shared_ptr<ClientFiles> m_client;  // null while nothing is charged
    const OpenedFile* m_shared = nullptr;   // a file held by several, which the caller keeps; not owned
};
