#pragma once

#include "server/config/TransferPlan.h"

#include <mutex>
#include <string>
#include <vector>

// Keeps the transcoding plans of conf/transferPlan.xml for the administration commands AddTransferPlan,
// EditTransferPlan, DelTransferPlan and GetTransferPlans. The list mirrors the file as of the last
// load; every change and every listing reloads it. Safe from any thread: the keeper mutex serialises
// the changes of the file and the rebuilding of the list.
//
// The file is replaced through a temporary file and a rename, so a crash never leaves half a file; a
// file that does not parse is moved aside (".bak", ".bak.1", ...) before a change starts a new one. A
// file that cannot be opened or read now is not damaged: a change is refused (false, one ERROR line
// naming the reason) and the file stays as it is (common/XmlFilePublish.h).
class TransferPlanManager {
public:
    // The process-wide keeper for the server's own conf/transferPlan.xml, built and loaded on first use.
    static TransferPlanManager& getInstance();

    // A keeper of the given file (tests); reads it at once.
    explicit TransferPlanManager(std::string path);

    // Re-reads the file into the list; a missing or damaged file gives an empty list, one that cannot be
    // read now leaves the list as it was (with an ERROR line).
    void load();
    // Adds the plan of a JSON body under one more than the largest id of the file; false when the body
    // cannot be read, or the file cannot be read or written.
    [[nodiscard]] bool addPlan(const std::string& jsonBody);
    // Rewrites the plan whose id the body names; an unknown id changes nothing and still gives true.
    // False when the body cannot be read, or the file cannot be read or written.
    [[nodiscard]] bool editPlan(const std::string& jsonBody);
    // Removes the plan whose id text equals the argument exactly; false when the file cannot be read or
    // written.
    [[nodiscard]] bool deletePlan(const std::string& id);
    // The compact JSON array of all plans ("null" and a newline when there are none).
    std::string toJsonText();

private:
    const std::string path_;
    std::mutex mutex_;                // the keeper mutex
    std::vector<TransferPlan> plans_;  // guarded by mutex_
};
