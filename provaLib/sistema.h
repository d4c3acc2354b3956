// What /proc tells of a process: its resident memory, its open descriptors, its CPU time.
#pragma once

#include <sys/types.h>

// The resident memory of process `pid` (VmRSS), in KiB, or -1.
long memoriaResidenteKiB(pid_t pid);

// The open descriptors of process `pid`, or -1.
int descrittoriAperti(pid_t pid);

// CPU time (user + system) used so far by process `pid`, or by its thread `tid` when given, in
// microseconds, or -1.
long long tempoCpuMicrosecondi(pid_t pid, pid_t tid = 0);
