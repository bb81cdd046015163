// Fuzz target of the AMF0 reader: reads the input as a sequence of values the way the command and data
// message decoders do, and checks that every property list it accepts is written back and read again
// with the same entries.
#include "media/AmfInput.h"
#include "media/AmfOutput.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/StringObject.h"
#include "netlib/IoBuffer.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The class names are compared first, so each cast of b below matches a's type. Numbers also count
// as equal when both are NaN, since NaN never equals itself. Any other value is taken as a
// boolean.
bool sameValue(CustomSerializable* a, CustomSerializable* b) {
    if (std::strcmp(a->getClassName(), b->getClassName()) != 0) return false;
    if (auto* s = dynamic_cast<StringObject*>(a)) return s->getValue() == static_cast<StringObject*>(b)->getValue();
    if (auto* n = dynamic_cast<IntegerObject*>(a)) {
        double x = n->getNumber(), y = static_cast<IntegerObject*>(b)->getNumber();
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    return static_cast<BooleanObject*>(a)->getValue() == static_cast<BooleanObject*>(b)->getValue();
}

// Writes the map as an ECMA array into a fresh buffer and reads it back.
void checkRoundTrip(const PropertyMap& map) {
    IoBuffer written;
    Output output(&written);
    output.WriteMap(map);
    Input input(&written);
    PropertyMap back;
    if (input.ReadDataType() != AmfMarker::EcmaArray || !input.ReadMixedArray(back)) __builtin_trap();
    size_t expected = 0;
    // Every counted entry must come back under its key with the same value. An entry named
    // "length" is not counted.
    for (const auto& entry : map) {
        if (entry.first == "length") continue;
        // Long strings are written but a property list does not keep them.
        auto* text = dynamic_cast<StringObject*>(entry.second.get());
        if (text != nullptr && text->getValue().size() > 0xFFFE) continue;
        ++expected;
        auto found = back.find(entry.first);
        if (found == back.end() || !sameValue(entry.second.get(), found->second.get())) __builtin_trap();
    }
    // The read-back list must hold only the counted entries, and the read must use up every
    // written byte.
    if (back.size() != expected || written.remaining() != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    IoBuffer buffer(static_cast<int>(size));
    buffer.putBytes(data, static_cast<int>(size));
    Input input(&buffer);
    // Reads values one after another until a marker it does not handle or a failed read. The map
    // is new on each pass, so only an object or ECMA array read on that pass is written back.
    for (;;) {
        int type = input.ReadDataType();
        bool ok = true;
        PropertyMap map;
        std::string text;
        switch (type) {
        case AmfMarker::String:
        case AmfMarker::LongString:
            ok = input.ReadString(text);
            break;
        case AmfMarker::Number:
            // The number and boolean read here are unused: they matter only for the bounds check
            // below.
            input.ReadNumber();
            break;
        case AmfMarker::Boolean:
            input.ReadBoolean();
            break;
        case AmfMarker::Null:
            break;
        case AmfMarker::Object:
            ok = input.ReadProperties(map);
            break;
        case AmfMarker::EcmaArray:
            ok = input.ReadMixedArray(map);
            break;
        default:
            ok = false;
        }
        // The reader must never move past the buffer's limit, even on a failed read.
        if (buffer.position() > buffer.limit()) __builtin_trap();
        if (!ok) break;
        if (!map.empty()) checkRoundTrip(map);
    }
    return 0;
}
