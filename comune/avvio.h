// Start-up chores every program does before its first socket or thread.
#pragma once

// Opens /dev/null onto any of descriptors 0, 1 and 2 that is closed, so that no socket or file
// opened later can become standard input, output or error. Call first thing in main.
void apriDescrittoriStandard();

// Raises the soft limit on open descriptors to the hard one. Returns the limit now in force.
long alzaLimiteDescrittori();
