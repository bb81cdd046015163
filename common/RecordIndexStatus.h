#pragma once

#include <string>

// The status of a record in the record index (its "status" attribute, a decimal number), shared by the
// media server, which writes 0, 1, 3, 5 and 6, and the recording manager, which reports finished
// records to its web service and then marks them 4 or 7. The numbers are stored in files both programs
// read: they never change.
enum class RecordIndexStatus : int {
    kRecording = 0,             // being recorded, or re-opened to be continued
    kFinished = 1,              // the file is final
    kFinishedUnmarked = 2,      // written by neither program; the recording manager takes it as kFinished
    kTimeShiftFinished = 3,     // a time-shift channel's recording whose file is final
    kTimeShiftReported = 4,     // a kTimeShiftFinished record the recording manager has reported
    kTimeShiftFileRemoved = 5,  // a time-shift recording whose file the server deleted
    kStopped = 6,               // the recording stopped; the file is not final yet
    kReported = 7,              // a kFinished, kFinishedUnmarked or kTimeShiftFileRemoved record reported
};

// The attribute's text: the number in decimal.
inline std::string recordIndexStatusText(RecordIndexStatus status) {
    return std::to_string(static_cast<int>(status));
}
