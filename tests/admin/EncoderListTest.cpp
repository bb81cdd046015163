// The LAN scan's list of encoders: the order of first answers, a moved encoder listed again at the end,
// refreshes at most once a second, and encoders that fall silent dropped.
#include "admin/EncoderList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

EncoderRecord encoder(const std::string& mac, const std::string& ip) {
    EncoderRecord record;
    record.mac_addr = mac;
    record.ip_addr = ip;
    record.version = "v1";
    return record;
}

std::string listed(const std::string& mac, const std::string& ip) {
    return "{\"ip_addr\":\"" + ip + "\",\"ip_gateway\":\"\",\"ip_mask\":\"\",\"mac_addr\":\"" + mac +
           "\",\"version\":\"v1\",\"web_port\":0}";
}

TEST(EncoderList, ListsInOrderOfFirstAnswerAndListsAMovedEncoderAgainAtTheEnd) {
    EncoderList list;
    EXPECT_EQ(list.toJson(), "[]\n");
    EXPECT_TRUE(list.take(encoder("aa", "10.0.0.1"), 0));
    EXPECT_TRUE(list.take(encoder("bb", "10.0.0.2"), 0));
    EXPECT_FALSE(list.take(encoder("aa", "10.0.0.1"), 100)) << "the same address only refreshes";
    EXPECT_EQ(list.toJson(), "[" + listed("aa", "10.0.0.1") + "," + listed("bb", "10.0.0.2") + "]\n");
    EXPECT_TRUE(list.take(encoder("aa", "10.0.0.9"), 200));
    EXPECT_EQ(list.toJson(), "[" + listed("bb", "10.0.0.2") + "," + listed("aa", "10.0.0.9") + "]\n");
}

TEST(EncoderList, DropsAnEncoderSixWholeSecondsAfterItsLastRefresh) {
    EncoderList list;
    (void)list.take(encoder("aa", "10.0.0.1"), 0);
    (void)list.take(encoder("bb", "10.0.0.2"), 0);
    // An answer refreshes an encoder only once its last refresh is two whole seconds old.
    (void)list.take(encoder("aa", "10.0.0.1"), 1999);
    (void)list.take(encoder("bb", "10.0.0.2"), 2000);
    list.dropSilent(5999);
    EXPECT_EQ(list.toJson(), "[" + listed("aa", "10.0.0.1") + "," + listed("bb", "10.0.0.2") + "]\n");
    list.dropSilent(6000);
    EXPECT_EQ(list.toJson(), "[" + listed("bb", "10.0.0.2") + "]\n");
    list.dropSilent(2000 + 5999);
    EXPECT_EQ(list.toJson(), "[" + listed("bb", "10.0.0.2") + "]\n");
    list.dropSilent(2000 + 6000);
    EXPECT_EQ(list.toJson(), "[]\n");
}

}  // namespace
