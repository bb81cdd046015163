#pragma once

#include "relay/FFmpegPointers.h"

#include <string>

// A filter graph between the video decoder and encoder (the logo overlay): pictures of the decoder's
// size and format go in at "in", YUV420P pictures come out at "out". One thread uses an object.
class VideoFilterGraph {
public:
    VideoFilterGraph();
    ~VideoFilterGraph();
    VideoFilterGraph(const VideoFilterGraph&) = delete;
    VideoFilterGraph& operator=(const VideoFilterGraph&) = delete;

    // Builds the graph of `description` for the pictures of `decoder`, whose times count in `timeBase`
    // (1/1000 when it is not a valid time base). False when either is missing, a graph exists already,
    // or the description does not parse or configure (a missing logo file, for instance).
    [[nodiscard]] bool init(const std::string& description, const AVCodecContext* decoder, AVRational timeBase);
    // Adds a decoded picture (the graph takes its own reference).
    [[nodiscard]] bool feed(const AVFrame* picture);
    // The next filtered picture into `filtered`; FFmpeg's result, negative when none is ready.
    int pull(AVFrame* filtered);
    void free();

private:
    ffmpeg::FilterGraph graph_;
    AVFilterContext* source_ = nullptr;  // owned by the graph
    AVFilterContext* sink_ = nullptr;    // owned by the graph
};

// The logo overlay for a job: the picture at `imagePath` laid over the video with its top left corner at
// (x, y): "movie=<path>[wm];[in][wm]overlay=x:y[out]". The path is escaped for both levels of the filter
// syntax (the option value, then the graph), so no path can add or change a filter.
std::string logoFilterDescription(const std::string& imagePath, int x, int y);
