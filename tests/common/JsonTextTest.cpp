/*
 * Checks that toJsonText writes compactly with keys sorted, escaped non-ASCII bytes passed through
 * unescaped and one trailing newline, and that parseJsonText leaves its target as it was when the
 * text is broken.
 */
#include "common/JsonText.h"

#include <gtest/gtest.h>

TEST(JsonText, WritesCompactSortedUtf8WithNewline) {
    Json::Value value;
    value["zeta"] = 1;
    value["alpha"] = "caf\xc3\xa9";
    value["mid"]["b"] = true;
    value["mid"]["a"] = Json::Value();
    EXPECT_EQ(toJsonText(value), "{\"alpha\":\"caf\xc3\xa9\",\"mid\":{\"a\":null,\"b\":true},\"zeta\":1}\n");
}

TEST(JsonText, ParseRejectsBrokenTextAndKeepsTheTarget) {
    Json::Value out = 7;
    EXPECT_FALSE(parseJsonText("{\"a\":", out));
    EXPECT_EQ(out.asInt(), 7);
    ASSERT_TRUE(parseJsonText("{\"a\":[1,2]}", out));
    EXPECT_EQ(out["a"][1].asInt(), 2);
}
