#pragma once

#include <vector>

// How a cluster node brings a list of its configuration records (live channels, VOD applications) in
// line with its centre's: records are matched by `id`; what the centre has and the node lacks is added
// (last first), what the node has and the centre lacks is removed, and a record whose `createDate`
// text is older at the node than at the centre is updated from the centre's. The callbacks write the
// node's file (and log).
template <class Record, class Add, class Remove, class Update>
void copyCentreRecords(const std::vector<Record>& remote, std::vector<Record> local, Add add, Remove remove,
                       Update update) {
    auto findById = [](const std::vector<Record>& list, int id) -> const Record* {
        for (const Record& record : list) {
            if (record.id == id) return &record;
        }
        return nullptr;
    };
    for (auto it = remote.rbegin(); it != remote.rend(); ++it) {
        if (findById(local, it->id) != nullptr) continue;
        add(*it);
        local.push_back(*it);
    }
    for (auto it = local.rbegin(); it != local.rend(); ++it) {
        const Record* centreCopy = findById(remote, it->id);
        if (centreCopy == nullptr) {
            remove(*it);
        } else if (it->createDate < centreCopy->createDate) {
            update(*centreCopy);
        }
    }
}
