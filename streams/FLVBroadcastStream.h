#pragma once

#include "common/PacedTaskPool.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/PacedFileReader.h"

#include <cstdint>
#include <string>
#include <vector>

// A live stream fed from the server's own files: its play task (on the stream task pool, its steps on the
// disk threads, named by the list of files) plays the FLV files of its list one after the other, for ever,
// each message when its timestamp is due, with timestamps that go on from file to file (the first message
// of the next file carries the last timestamp of the one before). The files' data messages (onMetaData) are
// not passed on. The base of the always-on and preset streams; a file-fed channel's own stream is listed in
// the stream registry.
//
// Lifetime: setFiles (and the channel settings), start, close (which stops the play task without waiting:
// a step under way holds the stream and ends on its own), destructor. A list without names plays nothing;
// a pass over a list in which no file exists pauses a second before the next. With a delay configured the
// delayed-live tasks run, as for a published stream. start and close come one at a time; start may wait
// for a step of the earlier run still under way.
class FLVBroadcastStream : public ClientBroadcastStream {
public:
    FLVBroadcastStream();
    ~FLVBroadcastStream() override;

    // Appends the names of a ";"-separated list (leading separators skipped, an empty name kept when the
    // text ends with ";"). Before start.
    void setFiles(const std::string& list);
    const std::vector<std::string>& files() const { return m_files; }

    // Drops data messages and adds the offset of the files played before. From the play task (or the
    // keep-alive task).
    void pushMessage(BaseMessage* message) override;
    // Opens the stream for media, lists it (registerStream) and starts the play task; refused as
    // ClientBroadcastStream::start is.
    bool start() override;
    void close() override;
    // Lists the stream in the stream registry and returns the registry's reference to it; the always-on
    // and preset streams list themselves nowhere (null).
    virtual std::shared_ptr<ClientBroadcastStream> registerStream();

private:
    // The first step of a run: the file the run before left (cut short by close) ends, and the list
    // starts from its first file.
    void beginPlay();
    // A step of the play task: hands on what is due of the file in play, opening the next file when none
    // is; the milliseconds until the next step, or -1 once the stream is closed.
    int64_t playStep();
    // The stream has closed: the file in play ends where it was read. -1.
    int64_t stopPlaying();
    // Opens the file of the turn, skipping those that do not exist (a turn's worth at most); false when
    // none opened (the idle pause comes first).
    bool openFile();
    // The file in play ended, or close cut it short: the next one goes on from its highest timestamp.
    // True when it gave a message.
    bool endFile();
    // Moves on to the next file after one that gave messages or not; the pause before it (0, or the idle
    // pause after a turn over the list that gave nothing).
    int64_t nextFile(bool played);

    std::vector<std::string> m_files;
    PacedTaskPool::TaskRef m_playTask;  // of the last run (start and close)
    // The play task's; the first step of a run resets them (beginPlay).
    PacedFileReader m_reader;
    size_t m_turn = 0;
    bool m_playedInTurn = false;
    // The highest timestamp of the media read from the file in play: audio and video interleave, and the
    // next file must go on after both.
    int64_t m_fileEnd = -1;
    int64_t m_timestampOffset = -1;
};
