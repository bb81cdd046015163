#pragma once

#include <string>
#include <thread>

// Names a thread for an operator's thread list (top -H, ps -L, a debugger): the kernel keeps 15
// characters, so a trailing "Thread" or " thread" is left out and the rest cut to fit.
void nameThread(std::thread& thread, const char* name);
// The same for the calling thread (one that was started detached).
void nameThisThread(const char* name);
// The calling thread's name as the kernel keeps it ("" when it cannot be read).
std::string thisThreadName();
