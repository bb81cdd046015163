// File ranges in the send queue (from the page cache or a disk thread, pieces, pauses) and room notices,
// over real sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/DescriptorLimit.h"
#include "common/DiskWriterPool.h"
#include "common/MemoryBudget.h"
#include "netlib/AddressDescriptors.h"
#include "netlib/ClientFileCharge.h"
#include "netlib/DiskRangeRead.h"
#include "netlib/EventLoops.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/KeptRangeBytes.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/OpenedFile.h"
#include "netlib/SessionRef.h"
#include "netlib/SideDescriptors.h"
#include "platform/Clock.h"
#include "tests/netlib/TestClient.h"
#include "tests/support/DescriptorsUsedUp.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadCount.h"

namespace {

using testsupport::eventually;
using testsupport::randomBytes;

constexpr const char* kHookReadBefore =
    "the read hook was read before this test set it (run the case alone, as ctest does)";

IoBuffer* bufferOf(const std::string& bytes) {
    auto* buffer = new IoBuffer(static_cast<int>(bytes.size()));
    buffer->putString(bytes);
    return buffer;
}

// Keeps every session it is given, so that the test thread can write to them.
class KeepingHandler : public IoHandler {
public:
    void exceptionCaught(IoSession*) override {}
    void sessionCreated(IoSession* session) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.emplace_back(session);
    }
    void sessionClosed(IoSession*) override { ++closed; }
    void messageReceived(IoSession*, BaseObject*) override {}
    void messageSent(IoSession*, BaseObject*) override {}

    // The session of the count-th connection (from 1), once it was created.
    SessionRef session(size_t count) {
        eventually([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_sessions.size() >= count;
        });
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sessions.size() >= count ? m_sessions[count - 1] : SessionRef();
    }

    std::atomic<int> closed{0};

private:
    std::mutex m_mutex;
    std::vector<SessionRef> m_sessions;
};

class FileRangeTest : public testing::Test {
protected:
    FileRangeTest() = default;
    // On loops whose file ranges keep at most `keptRangeBytes` of what their sockets did not take.
    explicit FileRangeTest(int64_t keptRangeBytes) : loops(2, keptRangeBytes) {}

    void SetUp() override {
        acceptor.handler = &handler;
        acceptor.maxSessions = 100;
        ASSERT_TRUE(acceptor.bind(testsupport::freeTcpPort()));
    }
    void TearDown() override { acceptor.stop(); }

    std::shared_ptr<OpenedFile> fileOf(const std::string& bytes) {
        const std::string path = folder.file("f" + std::to_string(++files));
        testsupport::writeWholeFile(path, bytes);
        return OpenedFile::open(path);
    }

    testsupport::TempFolder folder;
    int files = 0;
    KeepingHandler handler;
    // Loops of the test's own, which end with it.
    EventLoops loops{2};
    NioSocketAcceptor acceptor{loops};
};

TEST_F(FileRangeTest, OpenRefusesWhatIsNoReadableRegularFile) {
    EXPECT_EQ(OpenedFile::open(folder.path()), nullptr);
    EXPECT_EQ(OpenedFile::open(folder.file("missing")), nullptr);
    const auto file = fileOf("0123456789");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size(), 10);
    char bytes[8] = {};
    EXPECT_EQ(file->readAt(6, bytes, 8), 4);
    EXPECT_EQ(std::string(bytes, 4), "6789");
}

// A range arrives whole, between what was queued before and after it, whether it goes in one piece or
// many, paced or not, from the start of its file or from inside it.
TEST_F(FileRangeTest, RangeArrivesWholeBetweenTheBuffersAroundIt) {
    struct Case {
        int64_t offset;
        int64_t length;
        int pieceBytes;
        int pauseMs;
    };
    const Case cases[] = {
        {0, 600000, 1 << 20, 0},  // one piece
        {1000, 599000, 7000, 0},  // many pieces
        {5, 2500000, 65536, 0},   // more than a worker's turn
        {123, 40000, 4096, 1},    // paced
    };
    const std::string content = randomBytes(2600000, 7);
    const auto file = fileOf(content);
    ASSERT_NE(file, nullptr);
    size_t connection = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieceBytes);
        TestClient client(acceptor.getPort(), false);
        ASSERT_TRUE(client.connected());
        SessionRef session = handler.session(++connection);
        ASSERT_TRUE(session);
        session->enqueueWrite(bufferOf("before"));
        session->writeFileRange(file, c.offset, c.length, c.pieceBytes, c.pauseMs);
        session->enqueueWrite(bufferOf("after"));
        const std::string expected = "before" + content.substr(static_cast<size_t>(c.offset), c.length) + "after";
        EXPECT_TRUE(client.receive(expected.size()) == expected);
        EXPECT_FALSE(session->isClosed());
    }
}

// The pages of the file's bytes the page cache holds.
size_t pagesInCache(const OpenedFile& file) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = static_cast<size_t>(file.size());
    void* mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, file.descriptor(), 0);
    if (mapped == MAP_FAILED) return length;
    std::vector<unsigned char> resident((length + page - 1) / page);
    size_t held = 0;
    if (mincore(mapped, length, resident.data()) == 0) {
        for (unsigned char pageHeld : resident) held += pageHeld & 1;
    }
    munmap(mapped, length);
    return held;
}

// Whether a loop sends the file from the page cache: its file system lets a loop read it, and holds every
// page of it.
bool loopReadsFromCache(const OpenedFile& file) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return file.loopMayRead() && pagesInCache(file) * page >= static_cast<size_t>(file.size());
}

// A range whose bytes the page cache does not hold is read by a disk thread of its file system, not by
// the loop: while the disk holds that read (the pool's test hook), the peer gets what was queued before
// the range and nothing more, and once the disk answers the range arrives whole and in order (read in
// several pieces, from the disk thread and from the page cache it filled), then what was queued after it.
TEST_F(FileRangeTest, ARangeNotInThePageCacheIsReadByADiskThreadAndArrivesWholeInOrder) {
    const std::string content = randomBytes(3000000, 11);
    const auto file = fileOf(content);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fdatasync(file->descriptor()), 0);
    ASSERT_EQ(posix_fadvise(file->descriptor(), 0, 0, POSIX_FADV_DONTNEED), 0);
    if (pagesInCache(*file) > 0) GTEST_SKIP() << "the file system keeps the file's pages in memory";
    DiskWriterPool::stallWritersNamed(file->path());

    TestClient client(acceptor.getPort(), false);
    ASSERT_TRUE(client.connected());
    SessionRef session = handler.session(1);
    ASSERT_TRUE(session);
    session->enqueueWrite(bufferOf("before"));
    session->writeFileRange(file, 1000, 2900000, 1 << 20, 0);
    session->enqueueWrite(bufferOf("after"));
    EXPECT_EQ(client.receive(6), "before");
    EXPECT_TRUE(client.silentFor(500));
    DiskWriterPool::releaseStalledWriters();
    const std::string expected = content.substr(1000, 2900000) + "after";
    EXPECT_TRUE(client.receive(expected.size()) == expected);
    EXPECT_FALSE(session->isClosed());
}

// Bytes made in the process, in a sealed file of memory: many parts (more than one gathering write
// takes, some empty) give the file their bytes in order, nothing can change it, and a range of it reaches
// a slow client whole after every other holder has let go (a segment the HLS cache dropped mid-reply).
TEST_F(FileRangeTest, SealedFileOfMemoryHoldsItsPartsUnchangedForTheRangesStillSendingIt) {
    const std::string content = randomBytes(3 << 20, 11);
    std::vector<iovec> parts;
    for (size_t at = 0, step = 0; at < content.size(); ++step) {
        const size_t length = std::min(content.size() - at, step % 7 == 0 ? size_t{0} : 500 + step % 3000);
        parts.push_back({const_cast<char*>(content.data() + at), length});
        at += length;
    }
    ASSERT_GT(parts.size(), 2000u);
    std::shared_ptr<OpenedFile> sealed = OpenedFile::sealedInMemory("segment", parts);
    ASSERT_NE(sealed, nullptr);
    ASSERT_EQ(sealed->size(), static_cast<int64_t>(content.size()));
    std::string read(content.size(), '\0');
    EXPECT_EQ(sealed->readAt(0, read.data(), static_cast<int>(read.size())), static_cast<int>(read.size()));
    EXPECT_TRUE(read == content);
    EXPECT_EQ(::pwrite(sealed->descriptor(), "x", 1, 0), -1);
    EXPECT_EQ(::ftruncate(sealed->descriptor(), 0), -1);
    EXPECT_EQ(::fallocate(sealed->descriptor(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), -1);

    TestClient client(acceptor.getPort(), false, 4096);
    ASSERT_TRUE(client.connected());
    SessionRef session = handler.session(1);
    ASSERT_TRUE(session);
    session->writeFileRange(sealed, 0, sealed->size(), 65536, 0);
    sealed.reset();
    EXPECT_TRUE(client.receive(content.size()) == content);
    EXPECT_FALSE(session->isClosed());
}

// A file of a disk counts with each client that holds it (ClientFileCharge::heldBy), from the holding until
// its last copy goes, the ranges in the send queues included, and once for the process however many hold
// it, since the descriptor is one; a range adds no count of its own. A file held in memory holds none.
TEST_F(FileRangeTest, AFileOfADiskCountsWithEachClientHoldingItUntilItsLastRangeIsSent) {
    const std::string content = randomBytes(4 << 20, 11);
    const std::shared_ptr<OpenedFile> file = fileOf(content);
    ASSERT_NE(file, nullptr);
    const std::shared_ptr<OpenedFile> copy = OpenedFile::copyInMemory(*file);
    ASSERT_NE(copy, nullptr);
    TestClient first(acceptor.getPort(), false, 4096);
    TestClient second(acceptor.getPort(), false, 4096);
    const SessionRef one = handler.session(1);
    const SessionRef two = handler.session(2);
    ASSERT_TRUE(one && two);
    const std::shared_ptr<AddressDescriptors>& addresses = loops.shortage().addresses();
    const int filesBefore = ClientFileCharge::filesHeld();
    // A session is counted with its address once it is listed, a moment after its handler has it.
    ASSERT_TRUE(eventually([&] { return addresses->heldBy("127.0.0.1") == 2; }))
        << addresses->heldBy("127.0.0.1") << " for the two sockets";

    one->writeFileRange(file, 0, file->size(), 65536, 0);
    EXPECT_EQ(addresses->heldBy("127.0.0.1"), 2) << "a file no client holds";
    {
        const std::shared_ptr<OpenedFile> heldByOne = ClientFileCharge::heldBy(one->clientFiles(), file);
        const std::shared_ptr<OpenedFile> heldByTwo = ClientFileCharge::heldBy(two->clientFiles(), file);
        const std::shared_ptr<OpenedFile> copyHeld = ClientFileCharge::heldBy(one->clientFiles(), copy);
        EXPECT_EQ(addresses->heldBy("127.0.0.1"), 4);
        EXPECT_EQ(one->clientFiles()->held(), 1);
        EXPECT_EQ(ClientFileCharge::filesHeld(), filesBefore + 1);
        one->writeFileRange(copyHeld, 0, copy->size(), 65536, 0);
        one->writeFileRange(heldByOne, 0, file->size(), 65536, 0);
        two->writeFileRange(heldByTwo, 0, file->size(), 65536, 0);
        EXPECT_EQ(addresses->heldBy("127.0.0.1"), 4);
    }
    // The clients read nothing yet: the ranges in the send queues hold the file.
    EXPECT_EQ(addresses->heldBy("127.0.0.1"), 4);
    EXPECT_EQ(ClientFileCharge::filesHeld(), filesBefore + 1);

    EXPECT_TRUE(first.receive(3 * content.size()) == content + content + content);
    EXPECT_TRUE(second.receive(content.size()) == content);
    EXPECT_TRUE(eventually([&] { return addresses->heldBy("127.0.0.1") == 2; })) << addresses->heldBy("127.0.0.1");
    // The last holder's loop gives back the process's count just after its client's.
    EXPECT_TRUE(eventually([&] { return ClientFileCharge::filesHeld() == filesBefore; }))
        << ClientFileCharge::filesHeld() - filesBefore;
}

// The announced length can no longer be kept: the peer gets what the file has, then the end.
TEST_F(FileRangeTest, FileShorterThanTheRangeClosesTheSession) {
    struct Case {
        int64_t offset;
        int64_t length;
        size_t arriving;
    };
    const Case cases[] = {{0, 5000, 1000}, {600, 1000, 400}, {2000, 10, 0}};
    const std::string content = randomBytes(1000, 3);
    size_t connection = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        TestClient client(acceptor.getPort(), false);
        ASSERT_TRUE(client.connected());
        SessionRef session = handler.session(++connection);
        ASSERT_TRUE(session);
        session->writeFileRange(fileOf(content), c.offset, c.length, 256, 0);
        session->enqueueWrite(bufferOf("never"));
        const std::string arriving = c.arriving == 0 ? "" : content.substr(static_cast<size_t>(c.offset), c.arriving);
        EXPECT_EQ(client.receive(c.arriving + 100), arriving);
        EXPECT_TRUE(client.waitClosedByServer());
        EXPECT_TRUE(session->isClosed());
    }
}

// A client that hangs up while a reply is being sent is an ordinary event: the session ends and the log
// says so at debug level, in words, and nothing above debug names the client.
TEST_F(FileRangeTest, AClientThatHangsUpMidReplyIsLoggedAtDebugLevelOnly) {
    testsupport::LogCapture log;
    const auto file = fileOf(randomBytes(8 << 20, 5));
    ASSERT_NE(file, nullptr);
    TestClient client(acceptor.getPort(), false, 4096);
    ASSERT_TRUE(client.connected());
    SessionRef session = handler.session(1);
    ASSERT_TRUE(session);
    session->writeFileRange(file, 0, file->size(), 65536, 0);
    EXPECT_EQ(client.receive(1000).size(), 1000u);
    client.abort();
    EXPECT_TRUE(eventually([&] { return session->isClosed(); }));
    EXPECT_TRUE(eventually([&] { return log.contains("DEBUG client 127.0.0.1 closed the connection on port"); }))
        << log.text();
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("127.0.0.1") != std::string::npos) {
            EXPECT_EQ(line.rfind("DEBUG ", 0), 0u) << line;
        }
    }
}

// The descriptors free in the process now, counted by taking them all and giving them back.
int freeDescriptors() {
    std::vector<int> taken;
    for (int fd; (fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) != -1;) taken.push_back(fd);
    for (int fd : taken) ::close(fd);
    return static_cast<int>(taken.size());
}

// Readers of a copy in memory that read slowly. With descriptors to spare, each session waits for room
// on its socket's own registration, holding no descriptor beside it for the wait, and a range holds a
// pipe while the pipe holds bytes, from its loop's few (the others are sent copies): counted
// (SideDescriptors) and given back, so that when the readers have gone only the loops' idle pipes are
// left. With the process's descriptors used up to within its reserve, no pipe is opened: the descriptors
// left stay free. Either way every reader gets its range whole, in order, with no session ended.
class SlowCopyReadersTest : public FileRangeTest {
protected:
    // Sockets that hold a small part of the range, so that each reader's socket fills.
    void SetUp() override {
        acceptor.sendBufferSize = 65536;
        FileRangeTest::SetUp();
    }
};

TEST_F(SlowCopyReadersTest, ReadersArriveWholeWithoutTakingTheReserve) {
    testsupport::LogCapture log;
    constexpr int kLoops = 2;
    constexpr int kLoopPipes = 4;  // the most a loop opens
    constexpr int kIdlePipes = 2;  // the most a loop keeps idle
    // More readers than the loops have pipes: some of them are sent copies.
    constexpr int kReaders = 2 * kLoops * kLoopPipes;
    const std::string content = randomBytes((1 << 20) + 4321, 21);
    const std::shared_ptr<OpenedFile> copy = OpenedFile::copyInMemory(*fileOf(content));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->memory(), nullptr);
    size_t connection = 0;
    const auto readers = [&](std::vector<std::unique_ptr<TestClient>>& clients, std::vector<SessionRef>& sessions) {
        for (int i = 0; i < kReaders; ++i) {
            clients.push_back(std::make_unique<TestClient>(acceptor.getPort(), false, 4096));
            sessions.push_back(handler.session(++connection));
            ASSERT_TRUE(sessions.back());
        }
    };
    const auto startAndStall = [&](std::vector<std::unique_ptr<TestClient>>& clients,
                                   std::vector<SessionRef>& sessions) {
        for (SessionRef& session : sessions) session->writeFileRange(copy, 0, copy->size(), 65536, 0);
        for (auto& client : clients) ASSERT_EQ(client->receive(1000), content.substr(0, 1000));
    };
    const int sideBefore = SideDescriptors::held();
    const int openBefore = openDescriptorCount();
    {
        std::vector<std::unique_ptr<TestClient>> clients;
        std::vector<SessionRef> sessions;
        readers(clients, sessions);
        startAndStall(clients, sessions);
        // Each waits for room, some with bytes in a pipe: beside the two ends of each connection, only pipes.
        EXPECT_TRUE(eventually([&] { return SideDescriptors::held() - sideBefore >= 2; }))
            << SideDescriptors::held() - sideBefore;
        EXPECT_LE(SideDescriptors::held() - sideBefore, 2 * kLoops * kLoopPipes);
        EXPECT_LE(openDescriptorCount() - openBefore, 2 * kReaders + 2 * kLoops * kLoopPipes);
        for (auto& client : clients) {
            EXPECT_TRUE(client->receive(content.size() - 1000) == content.substr(1000));
        }
        for (SessionRef& session : sessions) EXPECT_FALSE(session->isClosed());
    }
    EXPECT_TRUE(eventually([&] { return SideDescriptors::held() - sideBefore <= 2 * kLoops * kIdlePipes; }))
        << SideDescriptors::held() - sideBefore << " held after the readers went";

    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<SessionRef> sessions;
    readers(clients, sessions);
    {
        constexpr int kLeftFree = 8;  // the highest numbers below the limit: within the reserve
        testsupport::DescriptorsUsedUp usedUp(kLeftFree);
        startAndStall(clients, sessions);
        EXPECT_TRUE(eventually([&] { return freeDescriptors() == kLeftFree; })) << freeDescriptors();
        for (auto& client : clients) {
            EXPECT_TRUE(client->receive(content.size() - 1000) == content.substr(1000));
        }
        EXPECT_EQ(freeDescriptors(), kLeftFree);
    }
    for (SessionRef& session : sessions) EXPECT_FALSE(session->isClosed());
    EXPECT_FALSE(log.contains("failed")) << log.text();
}

// Readers of a file the page cache holds that read slowly, through small sockets. A session that waits
// for room costs nothing while it waits, also with the process's descriptors used up to within its reserve
// (no call is made for it until its socket has room); and what its loop read that the socket did not take
// is kept for its next room, so that each byte is read once.
class SlowPageCacheReadersTest : public FileRangeTest {
protected:
    void SetUp() override {
        acceptor.sendBufferSize = 65536;
        FileRangeTest::SetUp();
    }
};

TEST_F(SlowPageCacheReadersTest, AWaitingSendMakesNoCallAndReadsEachByteOnce) {
    constexpr int kReaders = 8;
    const std::string content = randomBytes(2 << 20, 31);
    const std::shared_ptr<OpenedFile> file = fileOf(content);
    ASSERT_NE(file, nullptr);
    if (!loopReadsFromCache(*file)) {
        GTEST_SKIP() << "the file system does not keep the file's pages for the loop to read";
    }
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<SessionRef> sessions;
    for (int i = 0; i < kReaders; ++i) {
        clients.push_back(std::make_unique<TestClient>(acceptor.getPort(), false, 4096));
        sessions.push_back(handler.session(static_cast<size_t>(i) + 1));
        ASSERT_TRUE(sessions.back());
    }
    const std::pair<uint64_t, uint64_t> before = testsupport::readsOf(::getpid());
    {
        testsupport::DescriptorsUsedUp usedUp(8);  // the highest numbers below the limit: within the reserve
        for (SessionRef& session : sessions) session->writeFileRange(file, 0, file->size(), 65536, 0);
        for (auto& client : clients) ASSERT_EQ(client->receive(1000), content.substr(0, 1000));
        const std::pair<uint64_t, uint64_t> waiting = testsupport::readsOf(::getpid());
        // A while in which every send waits for room: what it costs is what is measured.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::pair<uint64_t, uint64_t> waited = testsupport::readsOf(::getpid());
        EXPECT_LE(waited.first - waiting.first, 8u) << "read calls while the sends waited";
        EXPECT_LE(waited.second - waiting.second, 65536u) << "bytes read while the sends waited";
    }
    for (auto& client : clients) EXPECT_TRUE(client->receive(content.size() - 1000) == content.substr(1000));
    for (SessionRef& session : sessions) EXPECT_FALSE(session->isClosed());
    // Each byte read once, but for what the process reads besides (these counts among it).
    EXPECT_LE(testsupport::readsOf(::getpid()).second - before.second, kReaders * content.size() + 65536);
}

// Readers of a file that stall, each through a small socket that takes a few KiB of a read (the loop's,
// from the page cache, or a disk thread's), on loops whose budget of the bytes kept for their next room is
// smaller than what the readers would keep: one read's worth for one address, four for all. A reader that
// keeps its bytes takes the room of the one stalled longest, whose bytes go. What is kept stays within
// the address's share, or the whole budget, and every reader gets the file whole once it reads, its bytes
// let go of read again.
class KeptBytesBudgetTest : public FileRangeTest {
protected:
    static constexpr int64_t kBudget = 4 * kRangeReadBytes;
    static constexpr int kReaders = 6;
    KeptBytesBudgetTest() : FileRangeTest(kBudget) {}
    void SetUp() override {
        acceptor.sendBufferSize = 4096;
        FileRangeTest::SetUp();
    }

    // Readers of one address, then of an address each, asking for the whole of `file` (holding `content`).
    void readersKeepWithinTheBudgetAndGetTheFileWhole(const std::shared_ptr<OpenedFile>& file,
                                                       const std::string& content) {
        struct Case {
            const char* what;
            int addresses;  // the readers come from 127.0.0.1 on, in turn
            int64_t bound;  // what they may keep together
        };
        const Case cases[] = {
            {"one address, within its share", 1, KeptRangeBytes::shareOf(kBudget)},
            {"an address each, within the whole budget", kReaders, kBudget},
        };
        const MemoryBudget& budget = loops.keptRangeBytes();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<std::unique_ptr<TestClient>> clients;
            std::vector<SessionRef> sessions;
            for (int i = 0; i < kReaders; ++i) {
                const std::string from = "127.0.0." + std::to_string(1 + i % c.addresses);
                clients.push_back(std::make_unique<TestClient>(acceptor.getPort(), false, 4096, from));
                ASSERT_TRUE(clients.back()->connected()) << from;
                sessions.push_back(handler.session(++connections));
                ASSERT_TRUE(sessions.back());
            }
            const uint64_t readBefore = testsupport::readsOf(::getpid()).second;
            // One reader after the other, so that each finds the bytes of those before it kept.
            for (SessionRef& session : sessions) {
                session->writeFileRange(file, 0, file->size(), 65536, 0);
                EXPECT_TRUE(eventually([&] { return session->getQueuedFileBytes() < file->size(); }));
                EXPECT_LE(budget.used(), c.bound);
            }
            // More readers keep a read each than the bound holds: what they keep fills it, and no more.
            EXPECT_EQ(budget.used(), c.bound) << "bytes kept by the stalled readers";
            for (auto& client : clients) ASSERT_EQ(client->receive(1000), content.substr(0, 1000));
            EXPECT_LE(budget.used(), c.bound);
            for (auto& client : clients) EXPECT_TRUE(client->receive(content.size() - 1000) == content.substr(1000));
            for (SessionRef& session : sessions) EXPECT_FALSE(session->isClosed());
            // The bytes let go of were read again: more than each byte once (what else the process read
            // counts among it, a few KiB).
            const uint64_t read = testsupport::readsOf(::getpid()).second - readBefore;
            EXPECT_GT(read, kReaders * content.size() + kRangeReadBytes) << "bytes read";
            EXPECT_TRUE(eventually([&] { return budget.used() == 0; })) << budget.used() << " bytes kept at the end";
        }
    }

    size_t connections = 0;
};

TEST_F(KeptBytesBudgetTest, ReadersBeyondTheBudgetReadTheirBytesAgainAndGetTheFileWhole) {
    const std::string content = randomBytes(2 << 20, 47);
    const std::shared_ptr<OpenedFile> file = fileOf(content);
    ASSERT_NE(file, nullptr);
    if (!loopReadsFromCache(*file)) {
        GTEST_SKIP() << "the file system does not keep the file's pages for the loop to read";
    }
    readersKeepWithinTheBudgetAndGetTheFileWhole(file, content);
}

// The same readers of a file that only disk threads read (the test hook's, as of a network mount, each read
// held for a moment): what a disk thread read and the socket did not take is kept within the same budget,
// or let go of and read again by a disk thread.
TEST_F(KeptBytesBudgetTest, DiskThreadReadsBeyondTheBudgetAreReadAgainAndTheFileArrivesWhole) {
    ::setenv("ZELK_TEST_HELD_RANGE_READ", "disk-read", 1);
    ::setenv("ZELK_TEST_HELD_RANGE_READ_MS", "1", 1);
    const std::string content = randomBytes(2 << 20, 53);
    const std::string path = folder.file("disk-read.bin");
    testsupport::writeWholeFile(path, content);
    const std::shared_ptr<OpenedFile> file = OpenedFile::open(path);
    ASSERT_NE(file, nullptr);
    if (file->loopMayRead()) GTEST_SKIP() << kHookReadBefore;
    readersKeepWithinTheBudgetAndGetTheFileWhole(file, content);
    ::unsetenv("ZELK_TEST_HELD_RANGE_READ");
    ::unsetenv("ZELK_TEST_HELD_RANGE_READ_MS");
}

// On the test's clock, which moves only when told to: a piece goes once the pause before it has passed.
class PacedRangeTest : public FileRangeTest {
protected:
    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride{clock};
};

TEST_F(PacedRangeTest, PausesSpreadThePiecesOverTime) {
    const std::string content = randomBytes(10000, 5);
    TestClient client(acceptor.getPort(), false);
    SessionRef session = handler.session(1);
    ASSERT_TRUE(session);
    session->writeFileRange(fileOf(content), 0, 10000, 1000, 60);
    EXPECT_EQ(client.receive(1000), content.substr(0, 1000)) << "the first piece goes at once";
    for (size_t piece = 1; piece < 10; ++piece) {
        SCOPED_TRACE(piece);
        // The clock moves a millisecond at a time, so the piece before was seen within a millisecond of
        // the clock after it went, and its pause started no sooner.
        clock.advanceMs(58);
        EXPECT_TRUE(client.silentFor(30)) << "not before its pause has passed";
        ASSERT_TRUE(eventually([&] {
            if (!client.silentFor(1)) return true;
            clock.advanceMs(1);
            return false;
        }));
        EXPECT_EQ(client.receive(1000), content.substr(piece * 1000, 1000));
    }
}

// Fifty paced downloads at once are served by the acceptor's own workers and timers.
TEST_F(FileRangeTest, FiftyPacedDownloadsAddNoThread) {
    constexpr int kClients = 50;
    const std::string content = randomBytes(40000, 9);
    const auto file = fileOf(content);
    ASSERT_NE(file, nullptr);
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<SessionRef> sessions;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TestClient>(acceptor.getPort(), false));
        sessions.push_back(handler.session(static_cast<size_t>(i) + 1));
        ASSERT_TRUE(sessions.back());
    }
    const int threadsBefore = testsupport::threadCount();
    for (SessionRef& session : sessions) session->writeFileRange(file, 0, 40000, 4000, 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(testsupport::threadCount(), threadsBefore);
    for (auto& client : clients) EXPECT_TRUE(client->receive(content.size()) == content);
    EXPECT_EQ(testsupport::threadCount(), threadsBefore);
}

// A session whose socket is full and whose queue holds kQueuedBytes behind the send in flight (a file
// range, which is not counted once in flight); the client reads nothing until told to.
class RoomTest : public FileRangeTest {
protected:
    void SetUp() override {
        acceptor.maxQueuedBytes = 100000;
        FileRangeTest::SetUp();
        client = std::make_unique<TestClient>(acceptor.getPort(), false, 4096);
        session = handler.session(1);
        ASSERT_TRUE(session);
        session->writeFileRange(fileOf(std::string(kPlugBytes, 'p')), 0, kPlugBytes, 65536, 0);
        ASSERT_TRUE(eventually([&] { return session->getQueuedBuffers() == 0; }));
        session->enqueueWrite(bufferOf(std::string(kQueuedBytes, 'q')));
        ASSERT_FALSE(session->canWrite(kWanted));
    }

    static constexpr int kPlugBytes = 8 << 20;
    static constexpr int kQueuedBytes = 90000;
    static constexpr int kWanted = 20000;
    std::unique_ptr<TestClient> client;
    SessionRef session;
};

TEST_F(RoomTest, NoticeRunsOnceOnTheWorkerWhenRoomComes) {
    std::atomic<int> runs{0};
    std::atomic<bool> onTestThread{false};
    const auto testThread = std::this_thread::get_id();
    session->whenRoomFor(kWanted, [&] {
        ++runs;
        onTestThread = std::this_thread::get_id() == testThread;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(client->receive(kPlugBytes + kQueuedBytes).size(), static_cast<size_t>(kPlugBytes + kQueuedBytes));
    EXPECT_TRUE(eventually([&] { return runs.load() > 0; }));
    // Room that is there already: run soon, not in the caller.
    session->whenRoomFor(kWanted, [&] { runs += 10; });
    EXPECT_TRUE(eventually([&] { return runs.load() == 11; }));
    session->enqueueWrite(bufferOf("more"));
    EXPECT_EQ(client->receive(4), "more");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs.load(), 11);
    EXPECT_FALSE(onTestThread.load());
}

TEST_F(RoomTest, NoticeOfAnEndedSessionNeverRunsAndIsDropped) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> held = alive;
    std::atomic<int> runs{0};
    session->whenRoomFor(kWanted, [&runs, alive] { ++runs; });
    alive.reset();
    client->abort();
    ASSERT_TRUE(eventually([&] { return handler.closed.load() == 1; }));
    EXPECT_TRUE(held.expired());
    session->whenRoomFor(0, [&runs] { ++runs; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runs.load(), 0);
}

// Work done elsewhere goes on on the session's worker at once, however full its queue; not once the
// session has ended.
TEST_F(RoomTest, RunOnWorkerRunsSoonWithoutRoomAndNotAfterTheEnd) {
    const auto testThread = std::this_thread::get_id();
    std::atomic<int> runs{0};
    std::atomic<bool> onTestThread{false};
    session->runOnWorker([&] {
        ++runs;
        onTestThread = std::this_thread::get_id() == testThread;
    });
    EXPECT_TRUE(eventually([&] { return runs.load() == 1; }));
    EXPECT_FALSE(onTestThread.load());
    EXPECT_FALSE(session->canWrite(kWanted)) << "the queue is as full as before";
    client->abort();
    ASSERT_TRUE(eventually([&] { return handler.closed.load() == 1; }));
    session->runOnWorker([&] { ++runs; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(RoomTest, NoticeThatThrowsClosesItsSession) {
    testsupport::LogCapture log;
    session->whenRoomFor(kWanted, [] { throw std::runtime_error("no more"); });
    client->receive(kPlugBytes + kQueuedBytes);
    EXPECT_TRUE(eventually([&] { return session->isClosed(); }));
    EXPECT_TRUE(log.contains("no more"));
}

// A file range far beyond the byte limit is no backlog that cuts the session off, but its unsent bytes
// hold writers back until it has nearly gone.
TEST_F(RoomTest, FileRangeHoldsWritersBackWithoutCuttingTheSessionOff) {
    constexpr int kFileBytes = 5 << 20;
    const auto file = fileOf(randomBytes(kFileBytes, 1));
    ASSERT_NE(file, nullptr);
    session->writeFileRange(file, 0, kFileBytes, 4000, 0);
    EXPECT_FALSE(session->isClosed());
    EXPECT_EQ(session->getQueuedBytes(), kQueuedBytes);
    EXPECT_EQ(session->getQueuedBuffers(), 2);
    std::atomic<bool> room{false};
    session->whenRoomFor(kWanted, [&] { room = true; });
    EXPECT_EQ(client->receive(kPlugBytes + kQueuedBytes).size(), static_cast<size_t>(kPlugBytes + kQueuedBytes));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(room.load()) << "the range has not been read yet";
    EXPECT_FALSE(session->canWrite(kWanted));
    EXPECT_EQ(client->receive(kFileBytes).size(), static_cast<size_t>(kFileBytes));
    EXPECT_TRUE(eventually([&] { return room.load(); }));
    EXPECT_EQ(session->getQueuedFileBytes(), 0);
}

}  // namespace

namespace {

// The session of the handler's first connection, made to send a range of 200000 bytes of a new file at
// `path`, whose reads on the disk threads the test hook holds (ZELK_TEST_HELD_RANGE_READ names it); null
// when the hook does not say so (it was read before the test set it).
SessionRef sendHeldRange(KeepingHandler& handler, const std::string& path, const testsupport::LogCapture& log) {
    testsupport::writeWholeFile(path, randomBytes(200000, 3));
    SessionRef session = handler.session(1);
    if (!session) {
        ADD_FAILURE() << "no session";
        return session;
    }
    session->writeFileRange(OpenedFile::open(path), 0, 200000, 65536, 0);
    if (!eventually([&] { return log.contains("held-send.bin is held for"); }, std::chrono::seconds(5))) return {};
    return session;
}

// A session whose range waits for a disk thread that its disk holds (the test hook sleeps before the
// read, as a mount that does not answer would) is idle. The idle sweep, on a loop, that finds it so
// closes it without waiting for the disk, and the port's stop, which lists the sessions, returns long
// before the read lets go.
TEST_F(FileRangeTest, AnIdleSweepOverASessionWaitingForItsDiskDoesNotHoldThePortsStop) {
    constexpr int kHoldMs = 8000;
    ::setenv("ZELK_TEST_HELD_RANGE_READ", "held-send", 1);
    ::setenv("ZELK_TEST_HELD_RANGE_READ_MS", std::to_string(kHoldMs).c_str(), 1);
    testsupport::LogCapture log;
    NioSocketAcceptor swept{loops};
    swept.handler = &handler;
    swept.maxSessions = 100;
    swept.idleSweepPeriodMs = 20;
    swept.idleLimitMs = 50;
    ASSERT_TRUE(swept.bind(testsupport::freeTcpPort()));

    TestClient reader(swept.getPort(), false);
    ASSERT_TRUE(reader.connected());
    const auto asked = std::chrono::steady_clock::now();
    SessionRef session = sendHeldRange(handler, folder.file("held-send.bin"), log);
    if (!session) GTEST_SKIP() << kHookReadBefore;
    // The sweep runs every 20 ms and finds the session idle after 50: it closes it while the read waits,
    // and its loop then takes it off the port's list (a moment after it is marked closed).
    EXPECT_TRUE(eventually([&] { return session->isClosed() && swept.sessionCount() == 0; },
                           std::chrono::milliseconds(kHoldMs - 2000)));

    const std::vector<SessionRef> open = swept.stopAccepting();
    EXPECT_TRUE(open.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(kHoldMs - 1000));
    swept.stop();
    ::unsetenv("ZELK_TEST_HELD_RANGE_READ");
}

// A range read that its disk does not answer within the disk threads' give-up time (shortened here) is given
// up: the session ends then, its client having had no byte of the range, rather than once the disk lets the
// read return; what the read brings back then is dropped.
TEST_F(FileRangeTest, ARangeReadItsDiskDoesNotAnswerInTimeEndsItsSession) {
    constexpr int64_t kGiveUpMs = 1000;
    constexpr int kHoldMs = 8000;
    ::setenv("ZELK_TEST_DISK_GIVE_UP_MS", std::to_string(kGiveUpMs).c_str(), 1);
    ::setenv("ZELK_TEST_HELD_RANGE_READ", "held-send", 1);
    ::setenv("ZELK_TEST_HELD_RANGE_READ_MS", std::to_string(kHoldMs).c_str(), 1);
    testsupport::LogCapture log;
    if (DiskWriterPool::calls().giveUpMs() != kGiveUpMs) {
        GTEST_SKIP() << "the disk threads started before this test set their give-up time (run the case alone, as "
                        "ctest does)";
    }
    TestClient reader(acceptor.getPort(), false);
    ASSERT_TRUE(reader.connected());
    const auto asked = std::chrono::steady_clock::now();
    SessionRef session = sendHeldRange(handler, folder.file("held-send.bin"), log);
    if (!session) GTEST_SKIP() << kHookReadBefore;
    EXPECT_EQ(reader.receive(1), "") << "a byte of the range came";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(kHoldMs - 2000))
        << "the session waited for its disk";
    EXPECT_TRUE(reader.waitClosedByServer());
    EXPECT_TRUE(session->isClosed());
    // The read returns at the end of the hold, and nothing of it reaches the ended session.
    EXPECT_TRUE(DiskWriterPool::calls().waitUntilWritten(std::chrono::seconds(60)).empty());
    ::unsetenv("ZELK_TEST_HELD_RANGE_READ");
    ::unsetenv("ZELK_TEST_DISK_GIVE_UP_MS");
}

// A read that its disk answers only after the session's port has stopped and its acceptor is gone comes
// back to a session that has ended: it reaches neither the acceptor nor the loops, and sends nothing.
TEST_F(FileRangeTest, ARangeReadThatComesBackAfterItsAcceptorIsGoneIsDropped) {
    ::setenv("ZELK_TEST_HELD_RANGE_READ", "held-send", 1);
    ::setenv("ZELK_TEST_HELD_RANGE_READ_MS", "2000", 1);
    testsupport::LogCapture log;
    auto port = std::make_unique<NioSocketAcceptor>(loops);
    port->handler = &handler;
    port->maxSessions = 100;
    ASSERT_TRUE(port->bind(testsupport::freeTcpPort()));
    const std::string path = folder.file("held-send.bin");
    testsupport::writeWholeFile(path, randomBytes(200000, 4));

    TestClient reader(port->getPort(), false);
    ASSERT_TRUE(reader.connected());
    SessionRef session = handler.session(1);
    ASSERT_TRUE(session);
    session->writeFileRange(OpenedFile::open(path), 0, 200000, 65536, 0);
    if (!eventually([&] { return log.contains("held-send.bin is held for"); }, std::chrono::seconds(5))) {
        GTEST_SKIP() << kHookReadBefore;
    }
    port->stop();
    port.reset();
    // The read's job has returned once it has told the session.
    EXPECT_TRUE(DiskWriterPool::calls().waitUntilWritten(std::chrono::seconds(60)).empty());
    EXPECT_TRUE(session->isClosed());
    ::unsetenv("ZELK_TEST_HELD_RANGE_READ");
}

}  // namespace
