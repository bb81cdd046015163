/*
 * Reads a file one message ahead through a MessageInput and hands each message on once its
 * timestamp, counted from the anchor, has come in platform time. A message not yet due stays held
 * until a later play call. Closing drops the held message, the input and then its item, in that
 * order.
 */
#include "streams/PacedFileReader.h"

#include "media/Message.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "platform/Clock.h"
#include "streams/MessageInput.h"
#include "streams/PlayServices.h"

#include <algorithm>

namespace {

// A message that is not due yet is looked at again at least this often: the pool waits in real time,
// and a test's clock may move on meanwhile.
constexpr int64_t kPacingSliceMs = 20;

}  // namespace

PacedFileReader::PacedFileReader() = default;
PacedFileReader::~PacedFileReader() = default;
PacedFileReader::PacedFileReader(PacedFileReader&&) noexcept = default;
PacedFileReader& PacedFileReader::operator=(PacedFileReader&&) noexcept = default;

void PacedFileReader::open(const std::string& path) {
    close();
    m_item = std::make_unique<PlayItem>(filePlayItem(path, false));
    m_input = std::make_unique<MessageInput>(m_item.get(), playServices().vodSources);
}

void PacedFileReader::close() {
    // The input goes before the item it points at.
    m_held.reset();
    m_input.reset();
    m_item.reset();
    m_anchored = false;
}

void PacedFileReader::anchor(int64_t timestamp) {
    m_anchored = true;
    m_anchorTimestamp = timestamp;
    m_anchorTick = platform::nowMs();
}

int64_t PacedFileReader::play(const std::function<bool(BaseMessage&)>& handOn) {
    for (;;) {
        if (!m_held) {
            m_held.reset(m_input->pullMessage());
            if (!m_held) return kEnded;
            // An envelope without a body is dropped, and the next one is pulled in the same call.
            if (m_held->getBody() == nullptr) {
                m_held.reset();
                continue;
            }
        }
        BaseMessage& message = *m_held->getBody();
        if (m_anchored) {
            // The timestamp's distance from the anchor minus the time elapsed since it. With
            // anchor 5000 at tick 100000, a 7000 message at tick 101500 waits 500, which is
            // returned as 20; at tick 102100 the result is -100, and it goes at once.
            const int64_t wait =
                (int64_t(message.getTimestamp()) - m_anchorTimestamp) - (platform::nowMs() - m_anchorTick);
            if (wait > 0) return std::min(wait, kPacingSliceMs);
        }
        const bool goOn = handOn(message);
        // Dropped whatever handOn returns, so a false return never hands the same message on
        // twice.
        m_held.reset();
        if (!goOn) return 0;
    }
}

const BaseMessage* PacedFileReader::held() const { return m_held ? m_held->getBody() : nullptr; }
