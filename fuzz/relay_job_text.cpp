// Feeds arbitrary bytes to what the transfer program reads from jobs and codecs: URL kinds, camera
// URLs, the URLs shown in its log, a job's JSON parameters, ADTS headers and the H.264 parameter-set
// capture.
#include "common/UrlForLog.h"
#include "relay/AdtsHeader.h"
#include "relay/CameraUrl.h"
#include "relay/ParameterSetCapture.h"
#include "relay/TransferParameters.h"
#include "relay/UrlKind.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

class EchoResolver : public ICameraResolver {
public:
    bool resolve(const std::string& host, int, const std::string& serial, std::string& address) override {
        address = host + serial;
        return !address.empty();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    static FILE* silence = freopen("/dev/null", "w", stdout);
    (void)silence;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string url = text;
    (void)classifyUrl(url);
    EchoResolver resolver;
    std::string camera = text;
    (void)resolveCameraUrl(camera, resolver);
    (void)textWithUrlsForLog(text);
    (void)urlForLog(text);
    for (TransferTaskType type : {TransferTaskType::PullStream, TransferTaskType::StartSplit,
                                  TransferTaskType::Combine, TransferTaskType::ThumbImg}) {
        TransferParameters parameters;
        (void)readTransferParameters(type, text, parameters);
    }

    const int length = static_cast<int>(size);
    std::vector<uint8_t> config;
    (void)parseAdtsHeader(data, length, config);
    (void)adtsHeaderLength(data, length);
    std::array<uint8_t, 7> header{};
    (void)makeAdtsHeader(config, length, header);
    std::vector<uint8_t> sets;
    captureParameterSets(data, length, sets);
    return 0;
}
