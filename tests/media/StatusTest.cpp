/*
 * Checks the AMF0 encoding of the status objects against bytes assembled by hand.
 * StatusObjectService holds a fixed table of codes and their levels. Its objects are the same
 * instances on every lookup, so properties set on one are seen by later users, while clone takes
 * an independent snapshot. Status adds details and clientid to the three common fields, and
 * StatusMessage carries such a status.
 */
#include "media/AmfOutput.h"
#include "media/Status.h"
#include "media/StatusMessage.h"
#include "media/StatusObjectService.h"
#include "tests/media/MediaTestBytes.h"

#include <gtest/gtest.h>

using namespace mediatest;

namespace {

// Serializes into a fresh buffer through an AMF Output and returns the bytes written, up to the
// buffer's limit.
Bytes serialized(CustomSerializable& value) {
    IoBuffer buffer;
    Output output(&buffer);
    value.serialize(&output);
    return bytesOf(buffer);
}

// An object marker (0x03), then level, code and description in that order as name/string pairs,
// then the end marker.
Bytes statusObjectBytes(const std::string& level, const std::string& code, const std::string& description) {
    return join({{0x03}, name("level"), amfString(level), name("code"), amfString(code), name("description"),
                 amfString(description), kObjectEnd});
}

}  // namespace

TEST(StatusObjectServiceTest, HoldsExactlyTheNineteenCodes) {
    const std::pair<const char*, const char*> rows[] = {
        {"NetConnection.Call.Failed", "error"},       {"NetConnection.Call.BadVersion", "error"},
        {"NetConnection.Connect.AppShutdown", "error"}, {"NetConnection.Connect.Closed", "status"},
        {"NetConnection.Connect.Failed", "error"},    {"NetConnection.Connect.Rejected", "error"},
        {"NetConnection.Connect.Success", "status"},  {"NetConnection.Connect.InvalidApp", "error"},
        {"NetStream.InvalidArg", "error"},            {"NetStream.Clear.Success", "status"},
        {"NetStream.Clear.Failed", "error"},          {"NetStream.Publish.Start", "status"},
        {"NetStream.Publish.BadName", "error"},       {"NetStream.Failed", "error"},
        {"NetStream.Unpublish.Success", "status"},    {"NetStream.Record.Start", "status"},
        {"NetStream.Record.NoAccess", "error"},       {"NetStream.Record.Stop", "status"},
        {"NetStream.Record.Failed", "error"},
    };
    StatusObjectService service;
    for (const auto& row : rows) {
        StatusObject* status = service.getStatusObject(row.first);
        ASSERT_NE(status, nullptr) << row.first;
        EXPECT_EQ(status->getCode(), row.first);
        EXPECT_EQ(status->getLevel(), row.second) << row.first;
        // Only the connect-success code carries a description; every other code in the table has
        // an empty one.
        std::string description =
            std::string(row.first) == "NetConnection.Connect.Success" ? "Connection succeeded." : "";
        EXPECT_EQ(status->getDescription(), description) << row.first;
        EXPECT_EQ(serialized(*status), statusObjectBytes(row.second, row.first, description)) << row.first;
    }
    // Codes outside the table, including the empty string, give null rather than a default object.
    EXPECT_EQ(service.getStatusObject("NetStream.Play.Start"), nullptr);
    EXPECT_EQ(service.getStatusObject(""), nullptr);
}

TEST(StatusObjectServiceTest, PropertiesSetOnATableEntryStayForLaterUsers) {
    StatusObjectService service;
    StatusObject* success = service.getStatusObject("NetConnection.Connect.Success");
    success->setStringProperty("fmsVer", "FMS/3,0,1,123");
    // Setting the same name twice keeps a single property holding the later value.
    success->setStringProperty("fmsVer", "FMS/3,5,7,7009");  // one property, the second value
    success->setNumberProperty("capabilities", 31);
    Bytes expected = statusObjectBytes("status", "NetConnection.Connect.Success", "Connection succeeded.");
    // The last three bytes are the end marker. Cutting them off lets the extra properties be
    // appended before a new end marker.
    expected.resize(expected.size() - 3);
    // The expected bytes put capabilities before fmsVer even though fmsVer was set first. The
    // property is encoded as a number (0x00 marker plus eight bytes).
    expected = join({expected, name("capabilities"), amfNumber(31), name("fmsVer"), amfString("FMS/3,5,7,7009"),
                     kObjectEnd});
    EXPECT_EQ(serialized(*service.getStatusObject("NetConnection.Connect.Success")), expected);

    std::unique_ptr<CustomSerializable> copy(success->clone());
    success->setNumberProperty("capabilities", 1);
    // The clone was taken while capabilities was 31. Changing the original afterwards does not
    // reach the clone.
    EXPECT_EQ(serialized(*copy), expected);
}

TEST(StatusTest, SerialisesAllFiveFieldsAndClones) {
    Status status("NetStream.Play.Reset");
    status.setClientid(7);
    status.setDescription("Playing and resetting live.");
    Bytes expected = join({{0x03}, name("level"), amfString("status"), name("code"), amfString("NetStream.Play.Reset"),
                           name("description"), amfString("Playing and resetting live."), name("details"),
                           {0x02, 0x00, 0x00}, name("clientid"), amfNumber(7), kObjectEnd});
    EXPECT_EQ(serialized(status), expected);
    std::unique_ptr<CustomSerializable> copy(status.clone());
    EXPECT_EQ(serialized(*copy), expected);
    EXPECT_STREQ(copy->getClassName(), "Status");

    // release takes the clone out of the unique_ptr so that it is handed to the message instead of
    // being deleted here.
    StatusMessage message(static_cast<Status*>(copy.release()));
    EXPECT_EQ(message.getStatus()->getCode(), "NetStream.Play.Reset");
}
