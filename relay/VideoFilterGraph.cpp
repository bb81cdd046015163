#include "relay/VideoFilterGraph.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <cstdio>

namespace {

struct InOutFree {
    void operator()(AVFilterInOut* inOut) const { avfilter_inout_free(&inOut); }
};
using InOut = std::unique_ptr<AVFilterInOut, InOutFree>;

// Puts a backslash before every character of `special` (FFmpeg's tokenizer takes the next character as
// it stands after a backslash, also at the ends of a value, where blanks would otherwise be dropped).
std::string escaped(const std::string& text, const char* special) {
    std::string out;
    for (char c : text) {
        if (std::string(special).find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

VideoFilterGraph::VideoFilterGraph() = default;

VideoFilterGraph::~VideoFilterGraph() { free(); }

bool VideoFilterGraph::init(const std::string& description, const AVCodecContext* decoder, AVRational timeBase) {
    if (description.empty() || decoder == nullptr || graph_) return false;
    const AVFilter* buffer = avfilter_get_by_name("buffer");
    const AVFilter* bufferSink = avfilter_get_by_name("buffersink");
    InOut outputs(avfilter_inout_alloc());
    InOut inputs(avfilter_inout_alloc());
    graph_.reset(avfilter_graph_alloc());
    if (buffer == nullptr || bufferSink == nullptr || !outputs || !inputs || !graph_) return false;

    // A decoder of FFmpeg 5 has no time base of its own: the stream's is given, else milliseconds.
    if (timeBase.num <= 0 || timeBase.den <= 0) timeBase = AVRational{1, 1000};
    const AVRational aspect = decoder->sample_aspect_ratio.num > 0 ? decoder->sample_aspect_ratio : AVRational{1, 1};
    const char* pixelFormat = av_get_pix_fmt_name(decoder->pix_fmt);
    char arguments[512];
    std::snprintf(arguments, sizeof(arguments), "video_size=%dx%d:pix_fmt=%s:time_base=%d/%d:pixel_aspect=%d/%d",
                  decoder->width, decoder->height, pixelFormat != nullptr ? pixelFormat : "none", timeBase.num,
                  timeBase.den, aspect.num, aspect.den);
    if (avfilter_graph_create_filter(&source_, buffer, "in", arguments, nullptr, graph_.get()) < 0) {
        std::printf("Cannot create buffer source\n");
        free();
        return false;
    }
    const AVPixelFormat sinkFormats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    if (avfilter_graph_create_filter(&sink_, bufferSink, "out", nullptr, nullptr, graph_.get()) < 0 ||
        av_opt_set_int_list(sink_, "pix_fmts", sinkFormats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0) {
        std::printf("Cannot create buffer sink\n");
        free();
        return false;
    }
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source_;
    outputs->pad_idx = 0;
    outputs->next = nullptr;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    inputs->pad_idx = 0;
    inputs->next = nullptr;

    AVFilterInOut* openInputs = inputs.release();
    AVFilterInOut* openOutputs = outputs.release();
    const bool built = avfilter_graph_parse_ptr(graph_.get(), description.c_str(), &openInputs, &openOutputs, nullptr) >= 0 &&
                       avfilter_graph_config(graph_.get(), nullptr) >= 0;
    avfilter_inout_free(&openInputs);
    avfilter_inout_free(&openOutputs);
    if (!built) free();
    return built;
}

bool VideoFilterGraph::feed(const AVFrame* picture) {
    if (source_ == nullptr || picture == nullptr ||
        av_buffersrc_add_frame_flags(source_, const_cast<AVFrame*>(picture), AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
        std::printf("Error while feeding the filtergraph\n");
        return false;
    }
    return true;
}

int VideoFilterGraph::pull(AVFrame* filtered) {
    if (sink_ == nullptr || filtered == nullptr) return AVERROR(EINVAL);
    return av_buffersink_get_frame(sink_, filtered);
}

void VideoFilterGraph::free() {
    graph_.reset();
    source_ = nullptr;
    sink_ = nullptr;
}

std::string logoFilterDescription(const std::string& imagePath, int x, int y) {
    // The path is first an option value of "movie" (':' separates options), then part of the graph text
    // ('[' ']' name pads, ',' and ';' separate filters); quotes and backslashes escape at both levels.
    const std::string optionValue = escaped(imagePath, "\\':= ");
    const std::string inGraph = escaped(optionValue, "\\'[],; ");
    return "movie=" + inGraph + "[wm];[in][wm]overlay=" + std::to_string(x) + ":" + std::to_string(y) + "[out]";
}
