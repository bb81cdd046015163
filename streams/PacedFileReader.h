#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class BaseMessage;
class MessageInput;
class PlayItem;
class RTMPMessage;

// One pass over one of the server's own media files at the pace of its timestamps, for the streams fed
// from files (file-fed channels, play-list items, replacement windows). Their task's step calls play,
// which hands on the messages that are due and says how long until the next one is, so that no thread
// waits for a file's time.
//
// A message is due its timestamp's distance from the anchor after the anchor was set (by the replaceable
// clock); the caller sets the anchor, at the open or on the first message it hands on. Without an anchor
// every message is due at once.
//
// Used by one step at a time: the owner ends its task before it opens, closes or destroys the reader
// from elsewhere.
class PacedFileReader {
public:
    // What play returns at the end of the file.
    static constexpr int64_t kEnded = -1;

    PacedFileReader();
    ~PacedFileReader();
    PacedFileReader(PacedFileReader&&) noexcept;
    PacedFileReader& operator=(PacedFileReader&&) noexcept;

    // Opens `path` for a pass from its start, without an anchor; an earlier pass is closed.
    void open(const std::string& path);
    // Lets go of the file, the message read ahead and the anchor.
    void close();
    bool isOpen() const { return m_input != nullptr; }

    // A message with this timestamp is due now; the later ones count from it.
    void anchor(int64_t timestamp);
    void dropAnchor() { m_anchored = false; }
    bool anchored() const { return m_anchored; }

    // Hands each message of the open file that is due to `handOn`, in the file's order (messages without
    // a body are skipped); handOn may change the message, which is dropped afterwards, and returns false
    // to end the call there. Returns the milliseconds until the next look: the wait for the next message,
    // at most a short slice so that a test's clock is followed, or 0 when handOn ended the call; kEnded at
    // the end of the file.
    int64_t play(const std::function<bool(BaseMessage&)>& handOn);

    // The message read and not yet due, as the file gave it; null when none.
    const BaseMessage* held() const;

private:
    std::unique_ptr<PlayItem> m_item;
    std::unique_ptr<MessageInput> m_input;  // reads m_item
    std::unique_ptr<RTMPMessage> m_held;
    bool m_anchored = false;
    int64_t m_anchorTimestamp = 0;
    int64_t m_anchorTick = 0;
};
