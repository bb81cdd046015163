#pragma once

#include <cstdint>
#include <string>

// The log of a pulled source that cannot be opened. The server asks again about every second for as
// long as the source stays down, each time with a new job: only the first failure of a run is worth a
// line, and its end, with the number of failed attempts. Keyed by the source's URL; safe from any job
// thread.
namespace pullfailurelog {

// True when this is the first failure since the source last opened (the caller logs it).
[[nodiscard]] bool failed(const std::string& url);
// The failures since the source last opened (0 when it was not failing); forgets them.
[[nodiscard]] int64_t opened(const std::string& url);

}  // namespace pullfailurelog
