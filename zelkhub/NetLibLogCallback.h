#pragma once

// The network library's log sink in the server: level 1 logs at DEBUG, 2 at INFO, 3 at WARN, 4 at
// ERROR; other levels are dropped. The text is logged as it stands ("%" is not a conversion).
void netLibLogCallback(int level, const char* text);
