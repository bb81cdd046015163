/*
 * Clamps the count to the source's remaining bytes, appends that many from the source's position,
 * then advances the source by the same amount.
 */
#include "media/BufferUtils.h"

#include "netlib/IoBuffer.h"

int BufferUtils::copy(IoBuffer* destination, IoBuffer* source, int count) {
    if (destination == nullptr || source == nullptr || count <= 0) return 0;
    int moved = source->remaining() < count ? source->remaining() : count;
    destination->putBytes(source->array() + source->position(), moved);
    source->skip(moved);
    return moved;
}
