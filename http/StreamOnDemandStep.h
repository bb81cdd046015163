#pragma once

#include <functional>
#include <string>

#include "http/HttpDeliveryLine.h"

// A step for the delivery line of a player's request (HTTP-FLV, HTTP-TS, RTSP DESCRIBE) whose configured
// channel has no stream yet: it asks for the stream on demand (startStreamOnDemand) and ends, the line
// holding no thread while the stream is made; the creation's end resumes the line, and `then` runs on
// it with whether a stream was made (false at once when none can be made). `line` is the line the step
// runs on.
HttpDeliveryLine::Step streamOnDemandStep(const HttpDeliveryLine& line, const std::string& app,
                                          const std::string& name, std::function<void(bool created)> then);
