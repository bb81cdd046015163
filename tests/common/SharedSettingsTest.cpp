// Settings published whole and read without a lock: every read that begins after a publish sees it, on
// any thread, and two sets of settings of one type never answer with each other's values.
#include "common/SharedSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Filters {
    std::string domains;
    int version = 0;
};

std::string domainsOf(const SharedSettings<Filters>& settings) {
    return settings.read([](const Filters& filters) { return filters.domains; });
}

TEST(SharedSettings, AReadSeesTheLastPublishOfEveryThread) {
    SharedSettings<Filters> settings(Filters{"first", 1});
    EXPECT_EQ(domainsOf(settings), "first");
    settings.publish(Filters{"second", 2});
    EXPECT_EQ(domainsOf(settings), "second") << "this thread kept the first values";
    std::thread([&] { settings.update([](Filters& filters) { filters.domains = "third"; }); }).join();
    EXPECT_EQ(domainsOf(settings), "third") << "published by another thread";
    EXPECT_EQ(settings.copy().version, 2) << "an update changes only what it changes";
}

// Reads of several settings of one type in turn on one thread, a copy that is changed apart, and a set
// made where another one was: each answers with its own values.
TEST(SharedSettings, SettingsOfOneTypeKeepTheirOwnValues) {
    SharedSettings<Filters> a(Filters{"a", 0});
    SharedSettings<Filters> b(Filters{"b", 0});
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(domainsOf(a), "a");
        EXPECT_EQ(domainsOf(b), "b");
    }
    SharedSettings<Filters> copy(a);
    copy.publish(Filters{"copy", 0});
    EXPECT_EQ(domainsOf(a), "a");
    EXPECT_EQ(domainsOf(copy), "copy");
    b = copy;
    EXPECT_EQ(domainsOf(b), "copy");

    auto first = std::make_unique<SharedSettings<Filters>>(Filters{"gone", 0});
    EXPECT_EQ(domainsOf(*first), "gone");
    first.reset();
    auto second = std::make_unique<SharedSettings<Filters>>(Filters{"new", 0});  // may take the same address
    EXPECT_EQ(domainsOf(*second), "new");
}

// Readers on several threads while a writer publishes version after version: a reader never sees a
// version older than one it has seen, nor one older than what was published before its read began.
TEST(SharedSettings, ReadersNeverGoBack) {
    SharedSettings<Filters> settings(Filters{"v", 0});
    std::atomic<int> published{0};
    std::atomic<bool> stop{false};
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            int seen = 0;
            while (!stop.load()) {
                const int before = published.load();
                const int version = settings.read([](const Filters& filters) { return filters.version; });
                if (version < before || version < seen) ++faults;
                seen = version;
            }
        });
    }
    for (int version = 1; version <= 2000; ++version) {
        settings.publish(Filters{"v", version});
        published.store(version);
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(faults.load(), 0);
}

}  // namespace
