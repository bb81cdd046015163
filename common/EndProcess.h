#pragma once

// Ends the process at once with `status`: threads that still run are neither waited for nor torn down
// by destructors. The log's file appenders write each line straight to their files; what the console
// streams still hold is flushed first.
[[noreturn]] void endProcess(int status);
