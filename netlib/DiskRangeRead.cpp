#include "netlib/DiskRangeRead.h"

#include <cerrno>

#include "common/DiskWriterPool.h"
#include "netlib/HeldRangeRead.h"
#include "netlib/OpenedFile.h"

std::shared_ptr<DiskRangeRead> DiskRangeRead::start(std::shared_ptr<OpenedFile> file, int64_t offset, int length,
                                                    std::function<void()> arrived) {
    auto read = std::make_shared<DiskRangeRead>();
    const std::string path = file->path();
    const bool started = DiskWriterPool::calls().runCall(path, [file = std::move(file), read, offset, length,
                                                                arrived = std::move(arrived)] {
        holdRangeReadForTest(file->path());
        read->bytes.resize(static_cast<size_t>(length));
        const int got = file->readAt(offset, read->bytes.data(), length);
        if (got < 0) {
            read->error = errno;
            read->bytes.clear();
        } else {
            read->bytes.resize(static_cast<size_t>(got));
        }
        read->done.store(true, std::memory_order_release);
        arrived();
    });
    return started ? read : nullptr;
}
