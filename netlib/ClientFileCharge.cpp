/*
 * ClientFiles keeps a client's file count and mirrors it into its address group until giveBack,
 * which subtracts that count once and stops later mirroring. ClientFileCharge adds one to its
 * client and, for the process total, one per own descriptor or one per shared file's first holder.
 */
#include "netlib/ClientFileCharge.h"

#include "netlib/AddressDescriptors.h"
#include "netlib/OpenedFile.h"

#include <utility>

ClientFiles::ClientFiles(std::shared_ptr<AddressDescriptors> addresses, std::string group)
    : m_addresses(std::move(addresses)), m_group(std::move(group)) {}

void ClientFiles::add(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.fetch_add(count, std::memory_order_relaxed);
    // After giveBack, changes are counted only here, so the group is not debited again as readers
    // close.
    if (!m_givenBack) m_addresses->add(m_group, count);
}

void ClientFiles::giveBack() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::exchange(m_givenBack, true)) return;
    m_addresses->add(m_group, -m_held.load(std::memory_order_relaxed));
}

std::atomic<int> ClientFileCharge::s_files{0};

void ClientFileCharge::chargeOwn(std::shared_ptr<ClientFiles> client) {
    if (m_client || !client) return;
    m_client = std::move(client);
    m_client->add(1);
    s_files.fetch_add(1, std::memory_order_relaxed);
}

void ClientFileCharge::release() {
    if (!m_client) return;
    m_client->add(-1);
    // A shared file lowers the process total only when holderWent answers true, matching
    // holderCame's gate in heldBy.
    if (m_shared == nullptr || m_shared->holderWent()) s_files.fetch_sub(1, std::memory_order_relaxed);
    m_client.reset();
    m_shared = nullptr;
}

std::shared_ptr<OpenedFile> ClientFileCharge::heldBy(const std::shared_ptr<ClientFiles>& client,
                                                     std::shared_ptr<OpenedFile> file) {
    if (!client || !file || file->descriptor() < 0 || file->sealed()) return file;
    auto charge = std::make_shared<ClientFileCharge>();
    charge->m_client = client;
    charge->m_shared = file.get();
    client->add(1);
    if (file->holderCame()) s_files.fetch_add(1, std::memory_order_relaxed);
    // The charge goes before the file it points at (OpenedFile::keptWith lets go of its holder first).
    return OpenedFile::keptWith(std::move(file), std::move(charge));
}
