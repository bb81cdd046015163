#include "netlib/ClientFileCharge.h"

#include "netlib/AddressDescriptors.h"
#include "netlib/OpenedFile.h"

std::atomic<int> ClientFileCharge::s_files{0};

void ClientFileCharge::charge(std::shared_ptr<AddressDescriptors> addresses, const std::string& group,
                              const OpenedFile& file) {
    if (m_addresses || !addresses || file.descriptor() < 0 || file.sealed()) return;
    m_addresses = std::move(addresses);
    m_group = group;
    m_file = &file;
    m_addresses->add(m_group, 1);
    if (file.senderCame()) s_files.fetch_add(1, std::memory_order_relaxed);
}

ClientFileCharge::~ClientFileCharge() {
    if (!m_addresses) return;
    m_addresses->add(m_group, -1);
    if (m_file->senderWent()) s_files.fetch_sub(1, std::memory_order_relaxed);
}
