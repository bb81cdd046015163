/*
 * Recovers an unfinished recording by handing a fresh, fully described recorder to the registry's
 * book. install wires recording control, the record index, the recording turns and the recovery
 * into the process.
 */
#include "recording/RecordingServices.h"

#include "recording/RecorderFactory.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/IFileConsumer.h"

bool RecordRecovery::finalise(const std::string& id, const std::string& app, const std::string& name,
                              const std::string& path, bool timeShift, bool mp4, const std::string& createDate) {
    std::unique_ptr<IFileConsumer> recorder = makeRecoveryRecorder(index_, mp4);
    recorder->recordId = id;
    recorder->appName = app;
    recorder->streamName = name;
    recorder->filePath = path;
    recorder->playback = timeShift;
    recorder->recordCreateDate = createDate;
    // When the book turns the recorder down, the unique_ptr still owns it and deletes it on
    // return.
    if (!registry_.finishUnlessRecorded(recorder.get())) return false;
    (void)recorder.release();  // the book's now
    return true;
}

void RecordingServices::install() {
    index_.setFinaliser(&recovery_);
    // The current services are copied so that only the three recording entries change.
    StreamServices services = streamServices();
    services.recordIndex = &indexService_;
    services.recording = &control_;
    services.recordingTurns = &turns_;
    installStreamServices(services);
}
