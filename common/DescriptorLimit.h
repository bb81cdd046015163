#pragma once

#include <string>

// The process's limit of open descriptors (RLIMIT_NOFILE), against which every socket, file, pipe and
// timer of a program counts.

// Raises the soft limit to the hard limit and logs the limit in force, once, at a program's start
// (after its log is set up). Programs are started with a soft limit of 1,024 or so, far below what a
// server of many clients and files needs; the hard limit is the one the operator chose (systemd's
// LimitNOFILE, `ulimit -Hn`), and a process may raise its soft limit up to it, as servers do. A hard
// limit of "unlimited" stands for the most the system allows a process (fs.nr_open).
void raiseDescriptorLimit();

// The soft limit in force, for the lines that say it was reached: "1024", or "unlimited". Safe from
// any thread.
std::string descriptorLimitText();

// The soft limit in force as a number; -1 when it is unlimited or cannot be read. Safe from any thread.
long long descriptorLimit();

// How many descriptors the process has open now, asked of the kernel without opening one (poll on every
// number below the limit, a block at a time: a number not open answers POLLNVAL), so that it can be
// asked when none is left; -1 when the limit is unlimited or cannot be read. It costs a call per 4,096
// numbers below the limit and a look at each open descriptor (a few milliseconds for tens of thousands):
// for the moments that need the true count, not for every connection.
int openDescriptorCount();
