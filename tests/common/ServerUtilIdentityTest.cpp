/*
 * Tests identity and random helpers: GUID text form and uniqueness, a growing uptime counter, the
 * ranges of nextRandom and random32, and AdditiveRandom checked draw by draw against glibc's
 * random_r for the same seeds. A local checker compares a GUID character by character with a
 * pattern string.
 */
#include "common/ServerUtil.h"

#include "common/AdditiveRandom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

// 8-4-4-4-12 hexadecimal digits, upper case except the third group; a version 4 GUID.
bool hasGuidForm(const std::string& text) {
    // In the pattern, U is an upper-case hex digit, l a lower-case one, V one of 8, 9, A or B, and
    // any other character must match exactly.
    const std::string form = "UUUUUUUU-UUUU-4lll-VUUU-UUUUUUUUUUUU";
    if (text.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        char c = text[i];
        bool upper = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        bool lower = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        bool ok = form[i] == 'U' ? upper : form[i] == 'l' ? lower : form[i] == 'V' ? std::string("89AB").find(c) != std::string::npos : c == form[i];
        if (!ok) return false;
    }
    return true;
}

}  // namespace

TEST(ServerUtilIdentity, GuidTextsHaveTheFixedFormAndDiffer) {
    std::set<std::string> seen;
    // All 1000 texts go into a set, so a single repeat would leave the size below 1000.
    for (int i = 0; i < 1000; ++i) {
        std::string guid = ServerUtil::newGuidString();
        ASSERT_EQ(guid.size(), 36u);
        ASSERT_TRUE(hasGuidForm(guid)) << guid;
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(ServerUtilIdentity, UptimeIsSmallAndGrows) {
    int64_t first = ServerUtil::getUptime();
    EXPECT_GE(first, 0);
    // The upper bound of 600000 expects a process that started only moments ago.
    EXPECT_LT(first, 10 * 60 * 1000);
    int64_t later = first;
    while (later == first) later = ServerUtil::getUptime();
    EXPECT_GT(later, first);
}

TEST(ServerUtilIdentity, RandomValuesSpreadOverTheirRange) {
    std::set<int> values;
    bool highBitSeen = false;
    for (int i = 0; i < 2000; ++i) {
        int drawn = ServerUtil::nextRandom();
        // nextRandom must never be negative, that is, it uses at most 31 bits.
        ASSERT_GE(drawn, 0);  // 31 bits
        values.insert(ServerUtil::random32());
        // Only random32 may set the top bit, which shows up as a negative int.
        highBitSeen = highBitSeen || ServerUtil::random32() < 0;
    }
    // Up to 10 repeats among 2000 draws are tolerated.
    EXPECT_GT(values.size(), 1990u);
    EXPECT_TRUE(highBitSeen);
}

TEST(AdditiveRandom, GivesTheBsdSequenceOfItsSeed) {
    // The seeds cover 1, 0, ordinary values and values with the top bit set.
    for (uint32_t seed : {1u, 0u, 42u, 123456789u, 0x80000001u, 0xFFFFFFFFu}) {
        // The C library's random() of the same seed is the reference.
        char state[128];
        // initstate_r needs a zeroed random_data, and the 128-byte state chooses which of glibc's
        // generators runs, so the reference holds only for that size.
        random_data reference{};
        ASSERT_EQ(initstate_r(seed, state, sizeof(state), &reference), 0);
        AdditiveRandom generator(seed);
        for (int i = 0; i < 1000; ++i) {
            int32_t expected = 0;
            random_r(&reference, &expected);
            ASSERT_EQ(generator.next(), expected) << "seed " << seed << " draw " << i;
        }
    }
}
