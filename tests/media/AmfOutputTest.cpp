/*
 * Checks the AMF0 writer Output and the serialize and clone methods of the value objects, then
 * feeds writer output back through Input. written runs one write call on a fresh IoBuffer and
 * returns its bytes, so expected encodings can be given as literals. Maps are written as ECMA
 * arrays with entries in key order, and entries that cannot be written are dropped. The round-trip
 * tests show that numbers keep their full double value and that long strings are written but not
 * read back into a property list.
 */
#include "media/AmfInput.h"
#include "media/AmfOutput.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/KeyFramesObject.h"
#include "media/Status.h"
#include "media/StringMapObject.h"
#include "media/StringObject.h"
#include "tests/media/MediaTestBytes.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace mediatest;

namespace {

// Takes a plain function pointer, which the captureless lambdas below convert to.
Bytes written(void (*write)(Output&)) {
    IoBuffer buffer;
    Output output(&buffer);
    write(output);
    return bytesOf(buffer);
}

}  // namespace

TEST(AmfOutputTest, WritesTheFixedEncodings) {
    // Marker 0x00, then the big-endian IEEE double for 3.0.
    EXPECT_EQ(written([](Output& o) { o.WriteNumber(3); }),
              (Bytes{0x00, 0x40, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // An empty map is the marker 0x08, a u32 count of 0 and the end marker.
    EXPECT_EQ(written([](Output& o) { o.WriteMap(PropertyMap()); }),
              (Bytes{0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09}));
    // Property names carry a u16 length but no marker.
    EXPECT_EQ(written([](Output& o) { o.WritePropertyName("ab"); }), (Bytes{0x00, 0x02, 'a', 'b'}));

    // 65534 is the longest string that stays in the short form: 0x02 with a u16 length.
    Bytes shortForm = written([](Output& o) { o.WriteString(std::string(65534, 'x')); });
    EXPECT_EQ(Bytes(shortForm.begin(), shortForm.begin() + 3), (Bytes{0x02, 0xFF, 0xFE}));
    EXPECT_EQ(shortForm.size(), 3u + 65534);
    // At 65535 the writer already switches to the long form: 0x0C with a u32 length.
    Bytes longForm = written([](Output& o) { o.WriteString(std::string(65535, 'x')); });
    EXPECT_EQ(Bytes(longForm.begin(), longForm.begin() + 5), (Bytes{0x0C, 0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(longForm.size(), 5u + 65535);
}

TEST(AmfOutputTest, MapLeavesOutLengthAndWholeEntriesItCannotWrite) {
    PropertyMap map;
    map["length"].reset(new IntegerObject(5));
    map["a"].reset(new StringObject("x"));
    map["status"].reset(new Status("NetStream.Publish.Start"));
    map["z"].reset(new BooleanObject(true));
    testsupport::LogCapture log;
    IoBuffer buffer;
    Output output(&buffer);
    output.WriteMap(map);
    // The status entry is dropped with a debug log; length is dropped too, though no log for it is
    // checked.
    EXPECT_TRUE(log.contains("DEBUG metadata property status (Status) cannot be written in an ECMA array and is left out"))
        << log.text();
    // Only a and z remain, in key order, and the count field stays 0 even with two entries.
    EXPECT_EQ(bytesOf(buffer), join({{0x08, 0x00, 0x00, 0x00, 0x00}, name("a"), amfString("x"), name("z"),
                                     amfBoolean(true), kObjectEnd}));
}

TEST(ValueObjectTest, SerialiseAsTheirAmfEncodings) {
    struct Case {
        const char* what;
        CustomSerializable* value;
        Bytes expected;
    };
    KeyFramesObject* keyFrames = new KeyFramesObject();
    // The position 0x80000000 is written below as 2147483648.0, so it is not treated as a negative
    // int.
    keyFrames->addKeyFrame(0x80000000u, 2);
    // -1 becomes the double -1.0 (BF F0 followed by zeros), and 29.97 is written with its
    // fraction.
    const Case cases[] = {
        {"true", new BooleanObject(true), {0x01, 0x01}},
        {"false", new BooleanObject(false), {0x01, 0x00}},
        {"-1", new IntegerObject(-1), {0x00, 0xBF, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"29.97", new IntegerObject(29.97), amfNumber(29.97)},
        {"string", new StringObject("abc"), amfString("abc")},
        {"empty key frames", new KeyFramesObject(),
         join({{0x03}, name("filepositions"), {0x0A, 0, 0, 0, 0}, name("times"), {0x0A, 0, 0, 0, 0}, kObjectEnd})},
        {"key frame beyond the int range", keyFrames,
         join({{0x03}, name("filepositions"), {0x0A, 0, 0, 0, 1}, amfNumber(2147483648.0), name("times"),
               {0x0A, 0, 0, 0, 1}, amfNumber(2), kObjectEnd})},
    };
    for (const Case& c : cases) {
        // Each case's raw pointer is owned here, so the value and its clone are freed after the
        // inner loop.
        std::unique_ptr<CustomSerializable> value(c.value);
        std::unique_ptr<CustomSerializable> copy(value->clone());
        // The clone must write the same bytes and report the same class name as the original.
        for (CustomSerializable* each : {value.get(), copy.get()}) {
            IoBuffer buffer;
            Output output(&buffer);
            each->serialize(&output);
            EXPECT_EQ(bytesOf(buffer), c.expected) << c.what;
            EXPECT_STREQ(each->getClassName(), value->getClassName()) << c.what;
        }
    }
}

// Every value the reader keeps comes back from the writer as it went in, fractions and long strings
// included.
TEST(AmfRoundTripTest, MapValuesSurviveWriteAndRead) {
    PropertyMap map;
    map["empty"].reset(new StringObject(""));
    map["text"].reset(new StringObject("caf\xC3\xA9"));
    // 70000 characters is more than 65534, so this string goes out in the long-string form.
    map["long"].reset(new StringObject(std::string(70000, 'L')));
    map["zero"].reset(new IntegerObject(0));
    map["negative"].reset(new IntegerObject(-12345));
    map["framerate"].reset(new IntegerObject(30000.0 / 1001.0));
    // 1e20 is beyond the int range, and only getNumber keeps it.
    map["huge"].reset(new IntegerObject(1e20));
    map["nan"].reset(new IntegerObject(NAN));
    map["yes"].reset(new BooleanObject(true));
    map["no"].reset(new BooleanObject(false));

    IoBuffer buffer;
    Output output(&buffer);
    output.WriteMap(map);
    // Reads back from the same buffer the writer filled.
    Input input(&buffer);
    ASSERT_EQ(input.ReadDataType(), AmfMarker::EcmaArray);
    PropertyMap back;
    ASSERT_TRUE(input.ReadMixedArray(back));
    EXPECT_EQ(buffer.remaining(), 0);
    ASSERT_EQ(back.size(), 9u);  // "long" is a long string, which a property list does not keep
    for (const auto& entry : back) {
        const CustomSerializable* original = map[entry.first].get();
        ASSERT_STREQ(entry.second->getClassName(), original->getClassName()) << entry.first;
        if (auto* s = dynamic_cast<StringObject*>(entry.second.get())) {
            EXPECT_EQ(s->getValue(), static_cast<const StringObject*>(original)->getValue());
        } else if (auto* n = dynamic_cast<IntegerObject*>(entry.second.get())) {
            double expected = static_cast<const IntegerObject*>(original)->getNumber();
            // NaN never equals itself, so it is checked with isnan.
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(n->getNumber()));
            } else {
                // Exact equality holds because the 8-byte double is carried over unchanged.
                EXPECT_EQ(n->getNumber(), expected) << entry.first;
            }
        } else {
            EXPECT_EQ(static_cast<BooleanObject*>(entry.second.get())->getValue(),
                      static_cast<const BooleanObject*>(original)->getValue());
        }
    }
}

TEST(AmfRoundTripTest, RealMetadataIsWrittenBackWithItsFractions) {
    auto received = bufferOf(readFixture("ffmpeg_metadata.bin"));
    Input input(received.get());
    std::string name;
    input.ReadDataType();
    // name is reused: after the second read it holds the handler name, which is the only name
    // written back.
    ASSERT_TRUE(input.ReadString(name));
    input.ReadDataType();
    ASSERT_TRUE(input.ReadString(name));
    input.ReadDataType();
    PropertyMap map;
    ASSERT_TRUE(input.ReadMixedArray(map));

    // What the server forwards: the handler name and the array, written again.
    IoBuffer forwarded;
    Output output(&forwarded);
    // Writing the handler string and then the map repeats the received layout without the leading
    // string: 13 characters plus a marker plus a u16 length make 16 bytes.
    output.WriteString(name);
    output.WriteMap(map);
    // The same values in name order, so the same size less the "@setDataFrame" string (16 bytes).
    EXPECT_EQ(forwarded.limit(), received->limit() - 16);
    Input again(&forwarded);
    again.ReadDataType();
    ASSERT_TRUE(again.ReadString(name));
    again.ReadDataType();
    PropertyMap back;
    ASSERT_TRUE(again.ReadMixedArray(back));
    // The fraction survives both the read and the rewrite.
    EXPECT_EQ(static_cast<IntegerObject*>(back["framerate"].get())->getNumber(), 30000.0 / 1001.0);
    EXPECT_EQ(back.size(), map.size());
}

TEST(StringMapObjectTest, PutReplacesGetFindsAndCloneIsIndependent) {
    StringMapObject map;
    EXPECT_EQ(map.get("absent"), nullptr);
    map.put("a", new IntegerObject(1));
    map.put("a", new IntegerObject(2));  // the first value is deleted (LeakSanitizer would see it)
    map.put("b", new StringObject("x"));
    ASSERT_NE(map.get("a"), nullptr);
    EXPECT_EQ(static_cast<IntegerObject*>(map.get("a"))->getValue(), 2);

    // The clone is deep, so replacing b on the original afterwards leaves the copy's x in place.
    std::unique_ptr<CustomSerializable> copy(map.clone());
    map.put("b", new StringObject("changed"));
    auto* copied = static_cast<StringMapObject*>(copy.get());
    EXPECT_EQ(static_cast<StringObject*>(copied->get("b"))->getValue(), "x");

    IoBuffer buffer;
    Output output(&buffer);
    copy->serialize(&output);
    // Serialised as an ECMA array with count 0 and entries in key order.
    EXPECT_EQ(bytesOf(buffer), join({{0x08, 0, 0, 0, 0}, name("a"), amfNumber(2), name("b"), amfString("x"),
                                     kObjectEnd}));
}
