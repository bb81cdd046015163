// The files clients hold, counted with their sessions, their address groups and the process: a file a
// reader opened itself from its charge to its release, however long nothing is read meanwhile; a file
// held in memory, or by no client, not at all.
#include "netlib/ClientFileCharge.h"

#include <gtest/gtest.h>

#include <sys/uio.h>

#include <memory>
#include <string>
#include <vector>

#include "netlib/AddressDescriptors.h"
#include "netlib/OpenedFile.h"
#include "tests/support/TempFolder.h"

namespace {

class ClientFileChargeTest : public testing::Test {
protected:
    const std::shared_ptr<AddressDescriptors> addresses = std::make_shared<AddressDescriptors>();
    const std::shared_ptr<ClientFiles> one = std::make_shared<ClientFiles>(addresses, "192.0.2.7");
    const std::shared_ptr<ClientFiles> two = std::make_shared<ClientFiles>(addresses, "192.0.2.7");
    const int filesBefore = ClientFileCharge::filesHeld();
};

// Two readers of one client and one of another client of the same address: each descriptor counts with
// its client, its address and the process, from the charge until the reader lets go, and only once
// however often the reader is charged.
TEST_F(ClientFileChargeTest, AReadersOwnDescriptorCountsFromItsChargeToItsRelease) {
    auto first = std::make_unique<ClientFileCharge>();
    ClientFileCharge second;
    ClientFileCharge other;
    first->chargeOwn(one);
    first->chargeOwn(one);
    second.chargeOwn(one);
    other.chargeOwn(two);
    EXPECT_EQ(one->held(), 2);
    EXPECT_EQ(two->held(), 1);
    EXPECT_EQ(addresses->heldBy("192.0.2.7"), 3);
    EXPECT_EQ(ClientFileCharge::filesHeld(), filesBefore + 3);

    second.release();
    second.release();
    EXPECT_EQ(one->held(), 1);
    first.reset();
    EXPECT_EQ(one->held(), 0);
    EXPECT_EQ(addresses->heldBy("192.0.2.7"), 1);
    EXPECT_EQ(ClientFileCharge::filesHeld(), filesBefore + 1);
}

// A client whose session was ended to make room no longer counts its files with its address from then
// on, as its socket does not, while its readers still close them; the process still counts them until they
// do, and a file charged after that counts with the client only.
TEST_F(ClientFileChargeTest, AClientEndedToMakeRoomCountsItsFilesNoLongerWithItsAddress) {
    ClientFileCharge first;
    ClientFileCharge second;
    ClientFileCharge other;
    first.chargeOwn(one);
    second.chargeOwn(one);
    other.chargeOwn(two);
    one->giveBack();
    one->giveBack();
    EXPECT_EQ(addresses->heldBy("192.0.2.7"), 1);
    EXPECT_EQ(ClientFileCharge::filesHeld(), filesBefore + 3);
    ClientFileCharge late;
    late.chargeOwn(one);
    first.release();
    second.release();
    EXPECT_EQ(one->held(), 1);
    EXPECT_EQ(addresses->heldBy("192.0.2.7"), 1);
    late.release();
    other.release();
    EXPECT_EQ(addresses->heldBy("192.0.2.7"), 0);
    EXPECT_EQ(ClientFileCharge::filesHeld(), filesBefore);
}

// The server's own readers, and files without a descriptor of a disk of their own, count nothing: the
// file comes back as it was given.
TEST_F(ClientFileChargeTest, FilesHeldInMemoryOrByNoClientCountNothing) {
    testsupport::TempFolder folder;
    testsupport::writeWholeFile(folder.file("f.bin"), std::string(10000, 'f'));
    const std::shared_ptr<OpenedFile> onDisk = OpenedFile::open(folder.file("f.bin"));
    ASSERT_NE(onDisk, nullptr);
    std::string bytes(100, 's');
    const std::vector<iovec> parts{{bytes.data(), bytes.size()}};
    struct Case {
        const char* what;
        std::shared_ptr<ClientFiles> client;
        std::shared_ptr<OpenedFile> file;
    };
    const Case cases[] = {
        {"a file of a disk held by no client", nullptr, onDisk},
        {"its bytes in memory", one, OpenedFile::inMemory(*onDisk)},
        {"its copy in memory", one, OpenedFile::copyInMemory(*onDisk)},
        {"a sealed file of memory", one, OpenedFile::sealedInMemory("sealed", parts)},
        {"no file", one, nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.file || std::string(c.what) == "no file") << c.what;
        const std::shared_ptr<OpenedFile> held = ClientFileCharge::heldBy(c.client, c.file);
        EXPECT_EQ(held, c.file) << c.what;
        EXPECT_EQ(one->held(), 0) << c.what;
        EXPECT_EQ(ClientFileCharge::filesHeld(), filesBefore) << c.what;
    }
    ClientFileCharge none;
    none.chargeOwn(nullptr);
    EXPECT_EQ(ClientFileCharge::filesHeld(), filesBefore);
    EXPECT_EQ(addresses->heldBy("192.0.2.7"), 0);
}

}  // namespace
