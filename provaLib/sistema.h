// What /proc tells of a process: its resident memory and its open descriptors.
#pragma once

#include <sys/types.h>

// The resident memory of process `pid` (VmRSS), in KiB, or -1.
long memoriaResidenteKiB(pid_t pid);

// The open descriptors of process `pid`, or -1.
int descrittoriAperti(pid_t pid);
