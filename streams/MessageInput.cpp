/*
 * Pulls the messages of one on-demand file through a source made by the installed factory. Without
 * a factory or a source, every pull returns null and every seek returns 0.
 */
#include "streams/MessageInput.h"

#include "media/RTMPMessage.h"

MessageInput::MessageInput(PlayItem* item, const VodMessageSourceFactory& sourceFactory)
    : m_source(sourceFactory ? sourceFactory(item) : nullptr) {}

MessageInput::~MessageInput() = default;

RTMPMessage* MessageInput::pullMessage() {
    if (!m_source) return nullptr;
    return m_source->nextMessage();
}

int MessageInput::seek(int milliseconds) { return m_source ? m_source->seek(milliseconds) : 0; }

// Name and path are both the file's path. The item is returned by value, and the caller keeps it
// alive while a MessageInput reads it.
PlayItem filePlayItem(const std::string& path, bool generateMetadata) {
    PlayItem item;
    item.type = PlayItem::kVodFile;
    item.name = path;
    item.path = path;
    item.generateMetadata = generateMetadata;
    return item;
}
