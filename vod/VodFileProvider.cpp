#include "vod/VodFileProvider.h"

#include "common/Log.h"
#include "files/FLVReader.h"
#include "files/MP4Reader.h"
#include "media/MediaMessages.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"

#include <strings.h>

namespace {

bool endsWithIgnoringCase(const std::string& text, const char* ending) {
    const size_t length = std::char_traits<char>::length(ending);
    return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, ending) == 0;
}

}  // namespace

VodFileProvider::VodFileProvider(PlayItem* item) : item_(item), generateMetaData_(item->generateMetadata) {}

VodFileProvider::~VodFileProvider() = default;

void VodFileProvider::openReader() {
    if (opened_) return;
    opened_ = true;
    const std::string& path = item_->path;
    if (endsWithIgnoringCase(path, ".flv") || endsWithIgnoringCase(path, ".ada")) {
        reader_ = std::make_unique<FLVReader>(path, generateMetaData_, true, item_->client);
        return;
    }
    // The players of one file share its parsed tables: only the first parses the file.
    reader_ = MP4Reader::openForPlay(path, item_->client);
}

RTMPMessage* VodFileProvider::nextMessage() {
    openReader();
    if (!reader_) return nullptr;
    std::unique_ptr<Tag> tag(reader_->readTag());
    if (!tag) return nullptr;
    // The reader's body becomes the message's payload as it is: no copy on the way to the send queue.
    std::unique_ptr<IoBuffer> body = tag->releaseBody();
    BaseMessage* message = nullptr;
    switch (tag->getDataType()) {
    case 8: message = new AudioMessage(std::move(body)); break;
    case 9: message = new VideoMessage(std::move(body)); break;
    case 18: message = new NotifyMessage(std::move(body)); break;
    default: return nullptr;  // a tag of another kind ends the input
    }
    message->setTimestamp(tag->getTimestamp());
    auto* envelope = new RTMPMessage();
    envelope->setBody(message);
    return envelope;
}

int VodFileProvider::seek(int milliseconds) {
    openReader();
    return reader_ ? reader_->seek(milliseconds) : milliseconds;
}
