#include "netlib/DiskRangeRead.h"

#include <algorithm>
#include <cerrno>

#include "common/DiskWriterPool.h"
#include "netlib/HeldRangeRead.h"
#include "netlib/OpenedFile.h"

int DiskRangeRead::readOnDisk(const OpenedFile& file, int64_t offset, void* into, int length) {
    holdRangeReadForTest(file.path());
    return file.readAt(offset, into, length);
}

std::shared_ptr<DiskRangeRead> DiskRangeRead::start(std::shared_ptr<OpenedFile> file, int64_t offset, int length,
                                                    std::function<void()> arrived) {
    auto read = std::make_shared<DiskRangeRead>();
    // The job reads into a result of its own: one given up may return after the loop has let go of the
    // read, or while it looks at it.
    struct Result {
        std::unique_ptr<char[]> bytes;
        int length = 0;
        int error = 0;
    };
    auto result = std::make_shared<Result>();
    DiskWriterPool::WaitedCall call;
    call.name = file->path();
    call.job = [file = std::move(file), result, offset, length] {
        result->bytes = rangeReadBuffer();
        const int got = readOnDisk(*file, offset, result->bytes.get(), std::min(length, kRangeReadBytes));
        if (got < 0) {
            result->error = errno;
            result->bytes.reset();
        } else {
            result->length = got;
        }
    };
    // Exactly one of the two below tells the loop.
    call.done = [read, result, arrived](bool givenUp) {
        if (givenUp) return;
        read->bytes = std::move(result->bytes);
        read->length = result->length;
        read->error = result->error;
        read->done.store(true, std::memory_order_release);
        arrived();
    };
    // The disk threads logged it, once for the file system; the loop ends the session as for a read that
    // failed.
    call.gaveUp = [read, arrived] {
        read->error = EIO;
        read->done.store(true, std::memory_order_release);
        arrived();
    };
    return DiskWriterPool::calls().runCallOrGiveUp(std::move(call)) ? read : nullptr;
}
