/*
 * Holds the fixed status-code table. It is filled once in the constructor, and lookups return the
 * table's own objects.
 */
#include "media/StatusObjectService.h"

StatusObjectService::StatusObjectService() {
    // Nothing in this class adds entries after construction, so lookups take no lock.
    loadStatusObjects();
}

StatusObjectService::~StatusObjectService() = default;

StatusObject* StatusObjectService::getStatusObject(const std::string& code) const {
    auto found = table_.find(code);
    // The returned pointer stays owned by the table's unique_ptr and lives as long as the service.
    return found == table_.end() ? nullptr : found->second.get();
}

void StatusObjectService::add(const char* code, const char* level, const char* description) {
    // A repeated code would replace and delete the earlier object. Each code in the list below
    // appears once.
    table_[code] = std::make_unique<StatusObject>(code, level, description);
}

void StatusObjectService::loadStatusObjects() {
    // Only NetConnection.Connect.Success gets a description; all the other entries take the
    // default empty one.
    add("NetConnection.Call.Failed", "error");
    add("NetConnection.Call.BadVersion", "error");
    add("NetConnection.Connect.AppShutdown", "error");
    add("NetConnection.Connect.Closed", "status");
    add("NetConnection.Connect.Failed", "error");
    add("NetConnection.Connect.Rejected", "error");
    add("NetConnection.Connect.Success", "status", "Connection succeeded.");
    add("NetConnection.Connect.InvalidApp", "error");
    add("NetStream.InvalidArg", "error");
    add("NetStream.Clear.Success", "status");
    add("NetStream.Clear.Failed", "error");
    add("NetStream.Publish.Start", "status");
    add("NetStream.Publish.BadName", "error");
    add("NetStream.Failed", "error");
    add("NetStream.Unpublish.Success", "status");
    add("NetStream.Record.Start", "status");
    add("NetStream.Record.NoAccess", "error");
    add("NetStream.Record.Stop", "status");
    add("NetStream.Record.Failed", "error");
}
