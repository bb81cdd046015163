/*
 * Tests IoBuffer, a growable byte store with a write end (limit), a read position and a capacity,
 * by running small writes and reads on fresh buffers and checking limit, capacity, bytes and
 * position afterwards. Two helpers connect the tables to the buffer: one fills a buffer exactly
 * from given bytes, the other copies out what lies before the limit. Most tests are tables of
 * named cases, so a failing expectation reports the case's name. In debug builds a buffer marked
 * shared must die on any change of its bytes or position, while reads that leave the position keep
 * working.
 */
#include "netlib/IoBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Copies up to limit(), not capacity, so spare storage never shows in a comparison, and the read
// position does not matter.
std::vector<uint8_t> contents(const IoBuffer& buffer) {
    return std::vector<uint8_t>(buffer.array(), buffer.array() + buffer.limit());
}

// Capacity equals the byte count, so putBytes fills it without growing; an empty vector gets the
// default 1024 instead. The caller owns the returned buffer and deletes it.
IoBuffer* bufferOf(const std::vector<uint8_t>& bytes) {
    auto* buffer = new IoBuffer(static_cast<int>(bytes.size()));
    buffer->putBytes(bytes.data(), static_cast<int>(bytes.size()));
    return buffer;
}

// Any capacity of zero or less falls back to 1024, so a growth case that starts from 0 starts from
// 1024.
TEST(IoBuffer, ConstructionGivesDefaultCapacityForZeroOrLess) {
    EXPECT_EQ(IoBuffer(0).capacity(), 1024);
    EXPECT_EQ(IoBuffer(-5).capacity(), 1024);
    EXPECT_EQ(IoBuffer().capacity(), 1024);
    IoBuffer sized(7);
    EXPECT_EQ(sized.capacity(), 7);
    EXPECT_EQ(sized.limit(), 0);
    EXPECT_EQ(sized.position(), 0);
}

// Single-byte writes double the storage; block writes grow to the needed size plus 20 bytes.
struct GrowthCase {
    const char* name;
    // Zero means the default 1024.
    int initialCapacity;
    std::function<void(IoBuffer&)> write;
    int expectedLimit;
    int expectedCapacity;
};

TEST(IoBuffer, GrowthRules) {
    std::vector<uint8_t> block(2000, 0x5A);
    // Worked cases: 2000 bytes into 1024 need 2000 and get 2000 + 20 = 2020; a putInt then 10
    // bytes into 4 need 14 and get 34; putInt into 1 doubles 1 to 2 to 4; putString of 5 into 2
    // doubles 2 to 4 to 8, so strings grow by doubling, not by the 20 spare bytes.
    const GrowthCase cases[] = {
        {"1025 single bytes double once", 0, [](IoBuffer& b) { for (int i = 0; i < 1025; ++i) b.put(i); }, 1025, 2048},
        {"1024 single bytes fit exactly", 0, [](IoBuffer& b) { for (int i = 0; i < 1024; ++i) b.put(i); }, 1024, 1024},
        {"putBytes of 2000 fits plus 20", 0, [&](IoBuffer& b) { b.putBytes(block.data(), 2000); }, 2000, 2020},
        {"putBytes that fits keeps capacity", 0, [&](IoBuffer& b) { b.putBytes(block.data(), 1024); }, 1024, 1024},
        {"putBytes after bytes counts the limit", 4,
         [&](IoBuffer& b) { b.putInt(1); b.putBytes(block.data(), 10); }, 14, 34},
        {"putInt over a small buffer doubles twice", 1, [](IoBuffer& b) { b.putInt(-1); }, 4, 4},
        {"putString doubles", 2, [](IoBuffer& b) { b.putString("abcde"); }, 5, 8},
        {"putBytes of nothing", 3, [&](IoBuffer& b) { b.putBytes(block.data(), 0); }, 0, 3},
    };
    for (const auto& c : cases) {
        IoBuffer buffer(c.initialCapacity);
        c.write(buffer);
        EXPECT_EQ(buffer.limit(), c.expectedLimit) << c.name;
        EXPECT_EQ(buffer.capacity(), c.expectedCapacity) << c.name;
    }
}

// The 11 bytes double capacity 2 up to 16, then 50 more need 61 and take a larger block, so both
// kinds of growth must copy the bytes already written; the last block byte sits at index 60.
TEST(IoBuffer, GrowthKeepsWrittenBytes) {
    IoBuffer buffer(2);
    buffer.putString("hello world");
    std::vector<uint8_t> block(50, 7);
    buffer.putBytes(block.data(), 50);
    ASSERT_EQ(buffer.limit(), 61);
    EXPECT_EQ(std::memcmp(buffer.array(), "hello world", 11), 0);
    EXPECT_EQ(buffer.array()[60], 7);
}

TEST(IoBuffer, WritersProduceBigEndianBytes) {
    struct Case {
        const char* name;
        std::function<void(IoBuffer&)> write;
        std::vector<uint8_t> bytes;
    };
    // Multi-byte values come out most significant byte first, and put and putShort keep only the
    // low 8 and 16 bits: 0x7FFFF becomes 0xFFFF and 0x1FF becomes 0xFF.
    const Case cases[] = {
        {"putShort", [](IoBuffer& b) { b.putShort(0x1234); }, {0x12, 0x34}},
        {"putShort keeps low 16 bits", [](IoBuffer& b) { b.putShort(0x7FFFF); }, {0xFF, 0xFF}},
        {"putInt", [](IoBuffer& b) { b.putInt(-2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
        {"putDouble 1.0", [](IoBuffer& b) { b.putDouble(1.0); }, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"putPrefixedString abc", [](IoBuffer& b) { b.putPrefixedString("abc"); }, {0x00, 0x03, 'a', 'b', 'c'}},
        {"putString has no prefix", [](IoBuffer& b) { b.putString("ab"); }, {'a', 'b'}},
        {"put returns nothing odd for 0x1FF", [](IoBuffer& b) { b.put(0x1FF); }, {0xFF}},
    };
    for (const auto& c : cases) {
        IoBuffer buffer;
        c.write(buffer);
        EXPECT_EQ(contents(buffer), c.bytes) << c.name;
    }
}

// 65537 keeps only its low 16 bits, 0x0001, in the prefix, yet the whole text is still written, so
// the limit is 2 + 65537.
TEST(IoBuffer, PrefixedStringLengthWrapsAt65536) {
    IoBuffer buffer;
    buffer.putPrefixedString(std::string(65537, 'x'));
    EXPECT_EQ(buffer.array()[0], 0);
    EXPECT_EQ(buffer.array()[1], 1);
    EXPECT_EQ(buffer.limit(), 2 + 65537);
}

// The readers: each case reads from the given bytes and states the value and where the position ends.
TEST(IoBuffer, Readers) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Every reader is returned as a double, so shorts, ints and doubles share one case type;
        // these integer values convert exactly.
        std::function<double(IoBuffer&)> read;
        double value;
        int position;
    };
    // A reader with too few bytes returns 0 and leaves the position at 0; bytes combine unsigned,
    // so 0x00808080 stays positive; skip keeps the position within 0 and the limit.
    const Case cases[] = {
        {"getShort 0x0180", {0x01, 0x80}, [](IoBuffer& b) { return b.getShort(); }, 384, 2},
        {"getShort 0xFFFF is unsigned", {0xFF, 0xFF}, [](IoBuffer& b) { return b.getShort(); }, 65535, 2},
        {"getShort with one byte", {0x01}, [](IoBuffer& b) { return b.getShort(); }, 0, 0},
        {"getUnsignedShort", {0xAB, 0xCD}, [](IoBuffer& b) { return b.getUnsignedShort(); }, 0xABCD, 2},
        {"getInt -2", {0xFF, 0xFF, 0xFF, 0xFE}, [](IoBuffer& b) { return b.getInt(); }, -2, 4},
        {"getInt bytes are unsigned", {0x00, 0x80, 0x80, 0x80}, [](IoBuffer& b) { return b.getInt(); }, 0x808080, 4},
        {"getInt with three bytes", {0x01, 0x02, 0x03}, [](IoBuffer& b) { return b.getInt(); }, 0, 0},
        {"getDouble 1.0", {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, [](IoBuffer& b) { return b.getDouble(); }, 1.0, 8},
        {"getDouble with seven bytes", {0x3F, 0xF0, 0, 0, 0, 0, 0}, [](IoBuffer& b) { return b.getDouble(); }, 0, 0},
        {"get", {0x90, 0x01}, [](IoBuffer& b) { return b.get(); }, 0x90, 1},
        {"peek leaves the position", {0x90, 0x01}, [](IoBuffer& b) { return b.peek(1); }, 0x01, 0},
        {"skip past the limit clamps", std::vector<uint8_t>(10, 0), [](IoBuffer& b) { b.skip(100); return 0; }, 0, 10},
        {"skip backwards clamps at 0", {1, 2}, [](IoBuffer& b) { b.skip(-5); return 0; }, 0, 0},
    };
    for (const auto& c : cases) {
        // A fresh buffer for each case, so every read starts at position 0.
        IoBuffer* buffer = bufferOf(c.bytes);
        EXPECT_EQ(c.read(*buffer), c.value) << c.name;
        EXPECT_EQ(buffer->position(), c.position) << c.name;
        delete buffer;
    }
}

TEST(IoBuffer, PrefixedStringReader) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string text;
        int position;
    };
    // A length past the data yields an empty string and consumes only the 2-byte length; a zero
    // byte cuts the text short, yet the position still moves past the full length, 2 + 3 = 5.
    const Case cases[] = {
        {"whole text", {0x00, 0x03, 'a', 'b', 'c'}, "abc", 5},
        {"length beyond the bytes: empty, length consumed", {0x00, 0x05, 'a', 'b'}, "", 2},
        {"text ends at a zero byte, position past the length", {0x00, 0x03, 'a', 0x00, 'b'}, "a", 5},
        {"empty text", {0x00, 0x00}, "", 2},
        {"no length", {0x00}, "", 0},
    };
    for (const auto& c : cases) {
        IoBuffer* buffer = bufferOf(c.bytes);
        EXPECT_EQ(buffer->getPrefixedString(), c.text) << c.name;
        EXPECT_EQ(buffer->position(), c.position) << c.name;
        delete buffer;
    }
}

TEST(IoBuffer, RoundTripOfEveryWriter) {
    // Capacity 1 makes every writer grow the buffer; reading back in the same order restores each
    // value, 40000 included, since getShort is unsigned.
    IoBuffer buffer(1);
    buffer.putShort(40000);
    buffer.putInt(-123456789);
    buffer.putDouble(-2.5e10);
    buffer.putPrefixedString("stream/name");
    buffer.put(0x7F);
    EXPECT_EQ(buffer.getShort(), 40000);
    EXPECT_EQ(buffer.getInt(), -123456789);
    EXPECT_EQ(buffer.getDouble(), -2.5e10);
    EXPECT_EQ(buffer.getPrefixedString(), "stream/name");
    EXPECT_EQ(buffer.get(), 0x7F);
    EXPECT_FALSE(buffer.hasRemaining());
}

TEST(IoBuffer, PutBufferMovesTheSourcePosition) {
    IoBuffer source;
    source.putString("0123456789");
    source.skip(4);
    IoBuffer target(1);
    // Copies the source from its position to its limit, 10 - 4 = 6 bytes, growing capacity 1 to 6
    // + 20 as putBytes does, and moves the source's position to its limit, so a second call copies
    // nothing.
    target.putBuffer(&source);
    EXPECT_EQ(target.limit(), 6);
    EXPECT_EQ(target.capacity(), 6 + 20);
    EXPECT_EQ(std::memcmp(target.array(), "456789", 6), 0);
    EXPECT_EQ(source.position(), 10);
    target.putBuffer(&source);  // nothing left: unchanged
    EXPECT_EQ(target.limit(), 6);
}

TEST(IoBuffer, PutAtOverwritesWithoutGrowing) {
    IoBuffer buffer(4);
    buffer.putInt(0);
    // Index 1 lies below the limit, so the byte is replaced in place and neither limit nor
    // capacity changes.
    buffer.putAt(1, 0xAB);
    EXPECT_EQ(contents(buffer), (std::vector<uint8_t>{0, 0xAB, 0, 0}));
    EXPECT_EQ(buffer.capacity(), 4);
}

TEST(IoBuffer, CompactClearAndReset) {
    IoBuffer buffer(100);
    buffer.putString("0123456789");
    buffer.skip(4);
    // The 6 unread bytes move to the front and the capacity drops from 100 to 12.
    buffer.compact();
    EXPECT_EQ(buffer.limit(), 6);
    EXPECT_EQ(buffer.position(), 0);
    EXPECT_EQ(buffer.capacity(), 12);
    EXPECT_EQ(std::memcmp(buffer.array(), "456789", 6), 0);

    buffer.skip(6);
    buffer.compact();  // nothing remains: only the indexes go back
    EXPECT_EQ(buffer.limit(), 0);
    EXPECT_EQ(buffer.position(), 0);
    EXPECT_EQ(buffer.capacity(), 12);

    buffer.putString("abc");
    // clear drops the contents but keeps the 12-byte capacity, whereas reset below also returns it
    // to the default 1024.
    buffer.clear();
    EXPECT_EQ(buffer.limit(), 0);
    EXPECT_EQ(buffer.capacity(), 12);

    buffer.putString("abcdefghijklmnop");
    buffer.reset();
    EXPECT_EQ(buffer.limit(), 0);
    EXPECT_EQ(buffer.position(), 0);
    EXPECT_EQ(buffer.capacity(), 1024);
}

// A payload that a live stream hands to its consumers is read by them on other threads meanwhile: in
// debug and sanitizer builds every change of a buffer marked shared stops the process, reads go on.
TEST(IoBuffer, EveryChangeOfASharedBufferIsRefusedInDebugBuilds) {
#ifdef NDEBUG
    // The shared mark and its checks exist only when NDEBUG is not defined.
    GTEST_SKIP() << "release builds keep no mark";
#else
    struct Change {
        const char* name;
        std::function<void(IoBuffer&)> change;
    };
    const Change changes[] = {
        {"setPosition", [](IoBuffer& b) { b.setPosition(0); }},
        {"skip", [](IoBuffer& b) { b.skip(1); }},
        {"get", [](IoBuffer& b) { b.get(); }},
        {"getShort", [](IoBuffer& b) { b.getShort(); }},
        {"getInt", [](IoBuffer& b) { b.getInt(); }},
        {"getDouble", [](IoBuffer& b) { b.getDouble(); }},
        {"getPrefixedString", [](IoBuffer& b) { b.getPrefixedString(); }},
        {"put", [](IoBuffer& b) { b.put(1); }},
        {"putBytes", [](IoBuffer& b) { b.putBytes("x", 1); }},
        {"putAt", [](IoBuffer& b) { b.putAt(0, 1); }},
        {"reserveTail", [](IoBuffer& b) { b.reserveTail(1); }},
        {"commitWritten", [](IoBuffer& b) { b.commitWritten(0); }},
        {"putBuffer into it", [](IoBuffer& b) { IoBuffer other; other.putInt(1); b.putBuffer(&other); }},
        {"putBuffer from it", [](IoBuffer& b) { IoBuffer other; other.putBuffer(&b); }},
        {"clear", [](IoBuffer& b) { b.clear(); }},
        {"reset", [](IoBuffer& b) { b.reset(); }},
        {"compact", [](IoBuffer& b) { b.compact(); }},
    };
    // Ten bytes give getDouble its 8 and every other reader enough data, so each change of the
    // unshared copy really moves or writes.
    const std::vector<uint8_t> bytes = {0x17, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (const Change& c : changes) {
        std::unique_ptr<IoBuffer> shared(bufferOf(bytes));
        shared->markShared();
        // The change runs in a child process, which must die with this message; the parent's
        // buffer is left untouched.
        EXPECT_DEATH(c.change(*shared), "a shared buffer is never changed") << c.name;
        std::unique_ptr<IoBuffer> unshared(bufferOf(bytes));
        c.change(*unshared);  // the same change of a buffer nobody shares goes through
    }
    std::unique_ptr<IoBuffer> shared(bufferOf(bytes));
    shared->markShared();
    // Reads that leave the position (contents, peek, remaining, position) still work on a shared
    // buffer.
    EXPECT_EQ(contents(*shared), bytes);
    EXPECT_EQ(shared->peek(1), 0x01);
    EXPECT_EQ(shared->remaining(), 10);
    EXPECT_EQ(shared->position(), 0);
#endif
}

TEST(IoBuffer, ClassName) {
    IoBuffer buffer;
    // getClassName is called through the base type, which is how NoteEncoder in the session tests
    // tells a raw IoBuffer from a Note.
    BaseObject& object = buffer;
    EXPECT_STREQ(object.getClassName(), "IoBuffer");
}

}  // namespace
