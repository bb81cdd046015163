/*
 * Exercises the AMF0 reader Input against hand-built bytes and two recorded client fixtures. A
 * caller reads a marker with ReadDataType first and then the matching body with ReadString,
 * ReadNumber, ReadBoolean, ReadProperties or ReadMixedArray; the reader remembers that marker, so
 * ReadString picks the length form from it. Property lists keep only strings, numbers and booleans
 * in a PropertyMap and step over other values. They must fail on truncated, unsupported or too
 * deeply nested input without moving the position past the buffer limit.
 */
#include "media/AmfInput.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/StringObject.h"
#include "tests/media/MediaTestBytes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

using namespace mediatest;

namespace {

// Returns a marker text rather than failing, so a missing key or a wrong type shows up in the
// assertion message.
std::string stringAt(const PropertyMap& map, const std::string& key) {
    auto found = map.find(key);
    if (found == map.end()) return "<absent>";
    auto* value = dynamic_cast<StringObject*>(found->second.get());
    return value != nullptr ? value->getValue() : "<not a string>";
}

// Gives NaN for a missing key or a non-number, so any equality check against it fails.
double numberAt(const PropertyMap& map, const std::string& key) {
    auto found = map.find(key);
    auto* value = found == map.end() ? nullptr : dynamic_cast<IntegerObject*>(found->second.get());
    return value != nullptr ? value->getNumber() : NAN;
}

}  // namespace

TEST(AmfInputTest, ReadsStringsOfBothFormsAndRefusesLengthsBeyondTheBody) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
        std::string text;
    };
    // A u32 length of 0xFFFFFFFF is taken as negative and refused, and a length that runs past the
    // data fails instead of returning part of a string.
    const Case cases[] = {
        {"empty string", {0x02, 0x00, 0x00}, true, ""},
        {"empty long string", {0x0C, 0x00, 0x00, 0x00, 0x00}, true, ""},
        {"long string with a negative length", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF}, false, ""},
        {"long string longer than the body", {0x0C, 0x00, 0x00, 0x00, 0x03, 'a'}, false, ""},
        {"string", join({{0x02, 0x00, 0x03}, text("abc")}), true, "abc"},
        {"string cut short", {0x02, 0x00, 0x05, 'a', 'b'}, false, ""},
        {"length field cut short", {0x02, 0x00}, false, ""},
        {"long string", join({{0x0C, 0x00, 0x00, 0x00, 0x02}, text("hi")}), true, "hi"},
    };
    for (const Case& c : cases) {
        auto buffer = bufferOf(c.bytes);
        Input input(buffer.get());
        // Consumes the marker, after which ReadString reads a u16 length after 0x02 and a u32
        // length after 0x0C.
        input.ReadDataType();
        std::string result;
        EXPECT_EQ(input.ReadString(result), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(result, c.text) << c.what;
        }
        // Even a failed read must leave the position within the limit.
        EXPECT_LE(buffer->position(), buffer->limit()) << c.what;
    }
}

TEST(AmfInputTest, NumbersTruncateTowardZeroAndSaturateOutsideTheIntRange) {
    struct Case {
        double number;
        int expected;
    };
    const Case cases[] = {
        {1.9, 1}, {-1.9, -1}, {0.0, 0}, {2147483647.0, INT_MAX}, {2147483648.0, INT_MAX},
        {1e300, INT_MAX}, {-1e300, INT_MIN}, {-2147483649.0, INT_MIN}, {NAN, 0}, {INFINITY, INT_MAX},
    };
    for (const Case& c : cases) {
        Bytes bytes = amfNumber(c.number);
        // amfNumber includes the 0x00 marker, which is dropped because ReadNumber reads only the
        // 8-byte double.
        auto buffer = bufferOf(Bytes(bytes.begin() + 1, bytes.end()));
        Input input(buffer.get());
        // Doubles are truncated toward zero and clamped: 2147483648.0 becomes INT_MAX,
        // -2147483649.0 becomes INT_MIN and NaN becomes 0, and IntegerObject's getValue follows
        // the same rule.
        EXPECT_EQ(input.ReadNumber(), c.expected) << c.number;
        EXPECT_EQ(IntegerObject(c.number).getValue(), c.expected) << c.number;
    }
    // Three bytes cannot hold an 8-byte double.
    auto shortBuffer = bufferOf({0x40, 0x08, 0x00});
    Input input(shortBuffer.get());
    double number = 5;
    EXPECT_FALSE(input.ReadDouble(number));
    EXPECT_EQ(input.ReadNumber(), 0);
    // A failed read consumes nothing: ReadDouble reports false, ReadNumber returns 0, and the
    // position stays at 0.
    EXPECT_EQ(shortBuffer->position(), 0);
}

TEST(AmfInputTest, BooleanIsTrueOnlyForTheByteOne) {
    auto buffer = bufferOf({0x01, 0x02, 0x00});
    Input input(buffer.get());
    EXPECT_TRUE(input.ReadBoolean());
    // The byte 0x02 is false as well, because only the exact byte 1 counts as true.
    EXPECT_FALSE(input.ReadBoolean());
    EXPECT_FALSE(input.ReadBoolean());
    EXPECT_FALSE(input.ReadBoolean());  // nothing left: no read past the limit
    // Once the buffer is used up, the marker read returns -1.
    EXPECT_EQ(input.ReadDataType(), -1);
}

TEST(AmfInputTest, PropertyListKeepsStringsNumbersAndBooleansAndTheFirstOfTwoNames) {
    // The name a appears twice, and the trailing 0x05 sits after the end marker.
    Bytes body = join({name("a"), amfString("x"), name("n"), amfNumber(29.97), name("b"), amfBoolean(true),
                       name("a"), amfString("second"), kObjectEnd, {0x05}});
    auto buffer = bufferOf(body);
    Input input(buffer.get());
    PropertyMap map;
    ASSERT_TRUE(input.ReadProperties(map));
    // The second a is dropped, so the first value stays and the map holds three keys.
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(stringAt(map, "a"), "x");
    EXPECT_DOUBLE_EQ(numberAt(map, "n"), 29.97);
    // getNumber keeps the fraction, while getValue truncates 29.97 to 29.
    EXPECT_EQ(static_cast<IntegerObject*>(map["n"].get())->getValue(), 29);
    EXPECT_TRUE(static_cast<BooleanObject*>(map["b"].get())->getValue());
    EXPECT_EQ(buffer->remaining(), 1);  // the end marker is consumed, the next value is not
}

// Values the list does not keep are stepped over whole, and the list goes on after them.
TEST(AmfInputTest, PropertyListStepsOverNestedAndOtherValuesWhole) {
    struct Case {
        const char* what;
        Bytes value;
    };
    // Each value has its own length rule: a date is 8 bytes plus a 2-byte zone, a reference is a
    // u16, a strict array is a u32 count followed by that many values, and a typed object is a
    // class name then a property list. The marker 0x0D is stepped over alone.
    const Case cases[] = {
        {"nested ECMA array", join({{0x08, 0x00, 0x00, 0x00, 0x01}, name("x"), amfNumber(2), kObjectEnd})},
        {"nested object", join({{0x03}, name("x"), amfNumber(2), name("b"), amfString("inner"), kObjectEnd})},
        {"object in an object",
         join({{0x03}, name("o"), {0x03}, name("x"), amfNumber(1), kObjectEnd, name("y"), amfBoolean(false),
               kObjectEnd})},
        {"null", {0x05}},
        {"undefined", {0x06}},
        {"reference", {0x07, 0x00, 0x01}},
        {"date", join({{0x0B}, Bytes(8, 0x41), {0x00, 0x00}})},
        {"strict array", join({{0x0A, 0x00, 0x00, 0x00, 0x02}, amfNumber(1), amfString("s")})},
        {"long string", join({{0x0C, 0x00, 0x00, 0x00, 0x03}, text("abc")})},
        {"xml document", join({{0x0F, 0x00, 0x00, 0x00, 0x02}, text("<a")})},
        {"typed object", join({{0x10}, name("Cls"), name("x"), amfNumber(1), kObjectEnd})},
        {"unsupported", {0x0D}},
    };
    for (const Case& c : cases) {
        // The skipped value sits between two kept strings, so a wrong skip length would corrupt b
        // or leave bytes unread.
        Bytes body = join({name("a"), amfString("before"), name("skipped"), c.value, name("b"), amfString("after"),
                           kObjectEnd});
        auto buffer = bufferOf(body);
        Input input(buffer.get());
        PropertyMap map;
        ASSERT_TRUE(input.ReadProperties(map)) << c.what;
        EXPECT_EQ(map.size(), 2u) << c.what;
        EXPECT_EQ(stringAt(map, "a"), "before") << c.what;
        EXPECT_EQ(stringAt(map, "b"), "after") << c.what;
        // Zero remaining shows that the skipped value and the end marker were consumed exactly.
        EXPECT_EQ(buffer->remaining(), 0) << c.what;
    }
}

TEST(AmfInputTest, MalformedPropertyListsFailWithoutReadingPastTheBody) {
    struct Case {
        const char* what;
        Bytes body;
    };
    // Markers 0x11, 0x04, 0x0E and 0x20 fail the list, unlike 0x0D, which is skipped. Counts or
    // lengths larger than the body also fail.
    const Case cases[] = {
        {"no end marker", join({name("a"), amfString("x")})},
        {"last three bytes are not the end marker", join({name("a"), amfString("x"), {0x00, 0x00, 0x08}})},
        {"AMF3 switch", join({name("a"), {0x11, 0x01}, kObjectEnd})},
        {"movie clip", join({name("a"), {0x04}, kObjectEnd})},
        {"record set", join({name("a"), {0x0E}, kObjectEnd})},
        {"unknown marker", join({name("a"), {0x20}, kObjectEnd})},
        {"number cut short", join({name("a"), {0x00, 0x40, 0x08}})},
        {"boolean without its byte", join({name("a"), {0x01}})},
        {"name without a value", join({name("a")})},
        {"strict array count beyond the body", join({name("a"), {0x0A, 0x7F, 0xFF, 0xFF, 0xFF}, kObjectEnd})},
        {"xml length beyond the body", join({name("a"), {0x0F, 0xFF, 0xFF, 0xFF, 0xFF}, kObjectEnd})},
        {"nested object without end", join({name("a"), {0x03}, name("x"), amfNumber(1)})},
    };
    for (const Case& c : cases) {
        auto buffer = bufferOf(c.body);
        Input input(buffer.get());
        PropertyMap map;
        EXPECT_FALSE(input.ReadProperties(map)) << c.what;
        // A failure may leave the position anywhere up to the limit, but never beyond it.
        EXPECT_LE(buffer->position(), buffer->limit()) << c.what;
    }
}

TEST(AmfInputTest, EveryTruncationOfAValidListFails) {
    // Mixes a string, a nested object, a one-element strict array and a number, so the cuts land
    // inside each kind of value.
    Bytes body = join({name("s"), amfString("text"), name("o"), {0x03}, name("x"), amfNumber(1), kObjectEnd,
                       name("arr"), {0x0A, 0x00, 0x00, 0x00, 0x01}, amfBoolean(true), name("n"), amfNumber(3),
                       kObjectEnd});
    // Starting at length 0 shows that an empty buffer is rejected as well, since a list needs its
    // end marker.
    for (size_t length = 0; length < body.size(); ++length) {
        auto buffer = bufferOf(Bytes(body.begin(), body.begin() + static_cast<long>(length)));
        Input input(buffer.get());
        PropertyMap map;
        EXPECT_FALSE(input.ReadProperties(map)) << "cut at " << length;
    }
}

TEST(AmfInputTest, NestingDeeperThanTheCapFails) {
    // Builds the given number of objects nested under the name o, then one more end marker than
    // that: one per object and one for the outer list.
    auto nestedObjects = [](int levels) {
        Bytes body;
        for (int i = 0; i < levels; ++i) body = join({body, name("o"), {0x03}});
        for (int i = 0; i <= levels; ++i) body = join({body, kObjectEnd});
        return body;
    };
    // Wraps a number in the given number of strict arrays, each with count 1, all under one
    // property.
    auto nestedArrays = [](int levels) {
        Bytes value = amfNumber(1);
        for (int i = 0; i < levels; ++i) value = join({{0x0A, 0x00, 0x00, 0x00, 0x01}, value});
        return join({name("a"), value, kObjectEnd});
    };
    // Same as nestedObjects but with ECMA array markers whose u32 count is 0, each closed by an
    // end marker.
    auto nestedEcma = [](int levels) {
        Bytes body;
        for (int i = 0; i < levels; ++i) body = join({body, name("e"), {0x08, 0x00, 0x00, 0x00, 0x00}});
        for (int i = 0; i <= levels; ++i) body = join({body, kObjectEnd});
        return body;
    };
    // The unary plus turns each captureless lambda into a plain function pointer, so all three
    // share one element type.
    for (auto build : {+nestedObjects, +nestedArrays, +nestedEcma}) {
        // kMaxNesting - 1 levels succeed, while kMaxNesting and 500 fail, so the cap is the first
        // level count that is rejected.
        for (int levels : {Input::kMaxNesting - 1, Input::kMaxNesting, 500}) {
            auto buffer = bufferOf(build(levels));
            Input input(buffer.get());
            PropertyMap map;
            EXPECT_EQ(input.ReadProperties(map), levels < Input::kMaxNesting) << levels;
        }
    }
}

TEST(AmfInputTest, ReadsTheConnectCommandOfARealClient) {
    // The assertion on limit stops the test if the fixture came back empty.
    auto buffer = bufferOf(readFixture("ffmpeg_connect.bin"));
    ASSERT_GT(buffer->limit(), 0);
    Input input(buffer.get());
    std::string command;
    ASSERT_EQ(input.ReadDataType(), AmfMarker::String);
    // The command name, the transaction number 1 and the command object come in that order, each
    // behind its own marker.
    ASSERT_TRUE(input.ReadString(command));
    EXPECT_EQ(command, "connect");
    ASSERT_EQ(input.ReadDataType(), AmfMarker::Number);
    EXPECT_EQ(input.ReadNumber(), 1);
    ASSERT_EQ(input.ReadDataType(), AmfMarker::Object);
    PropertyMap map;
    ASSERT_TRUE(input.ReadProperties(map));
    EXPECT_EQ(stringAt(map, "app"), "live");
    EXPECT_EQ(stringAt(map, "type"), "nonprivate");
    EXPECT_EQ(stringAt(map, "flashVer"), "FMLE/3.0 (compatible; Lavf59.27.100)");
    EXPECT_EQ(stringAt(map, "tcUrl"), "rtmp://127.0.0.1:19350/live");
    EXPECT_EQ(buffer->remaining(), 0);
}

TEST(AmfInputTest, ReadsTheMetadataOfARealClientKeepingFractions) {
    auto buffer = bufferOf(readFixture("ffmpeg_metadata.bin"));
    ASSERT_GT(buffer->limit(), 0);
    Input input(buffer.get());
    std::string first, handler;
    ASSERT_EQ(input.ReadDataType(), AmfMarker::String);
    ASSERT_TRUE(input.ReadString(first));
    EXPECT_EQ(first, "@setDataFrame");
    // This marker goes unchecked; if it were not a string marker, ReadString would leave handler
    // empty and the next check would fail.
    input.ReadDataType();
    ASSERT_TRUE(input.ReadString(handler));
    EXPECT_EQ(handler, "onMetaData");
    ASSERT_EQ(input.ReadDataType(), AmfMarker::EcmaArray);
    PropertyMap map;
    // Reads the ECMA array that follows its marker, which here holds 13 entries.
    ASSERT_TRUE(input.ReadMixedArray(map));
    EXPECT_EQ(map.size(), 13u);
    EXPECT_EQ(numberAt(map, "width"), 320);
    EXPECT_EQ(numberAt(map, "height"), 240);
    // The frame rate 30000/1001 is kept as a double, not as the truncated int.
    EXPECT_DOUBLE_EQ(numberAt(map, "framerate"), 30000.0 / 1001.0);
    EXPECT_EQ(numberAt(map, "audiosamplerate"), 44100);
    EXPECT_FALSE(static_cast<BooleanObject*>(map["stereo"].get())->getValue());  // mono test tone
    EXPECT_EQ(stringAt(map, "encoder"), "Lavf59.27.100");
    EXPECT_EQ(buffer->remaining(), 0);
}

TEST(AmfInputTest, ReadStringAfterAnotherMarkerReadsNothing) {
    // 0x05 is the null marker, so the bytes after it look like a string body but are not read.
    auto buffer = bufferOf({0x05, 0x00, 0x03, 'a', 'b', 'c'});
    Input input(buffer.get());
    ASSERT_EQ(input.ReadDataType(), AmfMarker::Null);
    std::string text = "kept";
    EXPECT_TRUE(input.ReadString(text));
    EXPECT_EQ(text, "kept");
    // Only the marker byte was consumed.
    EXPECT_EQ(buffer->position(), 1);
}
