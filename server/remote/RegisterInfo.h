#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

// One program registered on the admin port: the transfer program ("TransferEngine") or a cluster node
// ("zlk"). The same record, in its JSON form, is how node lists travel between cluster members.
struct RegisterInfo {
    std::string protocol;
    int32_t commandPort = 0;  // the program's own command port (a cluster node: its admin port)
    int32_t httpPort = 0;
    std::string ip;           // the address the registration came from
    std::string data;         // refreshed by every "Ping" (a node's live-channel list)
    std::string key;          // command-channel key for commands sent to that program
    int32_t id = 0;
    std::string name;         // the program's file name, as it sends it ("zelkrelay.exe")

    // Reads all eight members from a JSON object text; a missing member or one of another type reads
    // as an empty text or 0. A text that does not parse as a JSON object leaves the record unchanged.
    void fromJsonText(const std::string& text);
    void fromJson(const Json::Value& value);
    Json::Value toJson() const;
};

// The compact JSON array text of the records in list order ("null" and a newline for an empty list).
std::string registerInfosToJson(const std::vector<RegisterInfo>& list);

// Appends one record per element of a JSON array text, in array order; a text that does not parse as an
// array appends nothing.
void registerInfosFromJson(const std::string& text, std::vector<RegisterInfo>& out);
