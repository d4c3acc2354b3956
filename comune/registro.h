// The log: printf-style lines on standard output, each formatted by one call and written whole,
// never mixed with another thread's line.
//
// Until avviaScrittoreRegistro is called, registra writes each line through stdio at once, in
// order with the program's own printf output. After it, lines are appended to a shared buffer
// under a short lock and one writer thread hands them to the kernel in batches as soon as they
// arrive, so that threads that log never wait on one another's write(2), and no lock is held
// while writing. A thread's lines keep their order.
#pragma once

// Formats one line (the format carries its own '\n') and logs it. Thread-safe.
void registra(const char *formato, ...) __attribute__((format(printf, 1, 2)));

// From now on lines go through the writer thread. Call once, from one thread; standard output is
// flushed first. The process's exit writes what is still pending.
void avviaScrittoreRegistro();

// Returns once every line logged before the call has been written.
void svuotaRegistro();
