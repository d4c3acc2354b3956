// The log: printf-style lines on standard output, each formatted by one call and written whole,
// never mixed with another thread's line, and each thread's lines in the order it logged them.
//
// Until avviaScrittoreRegistro is called, registra writes each line through stdio at once, in
// order with the program's own printf output. After it, lines are appended to a bounded buffer
// under a short lock and written in batches by one writer thread, which looks for lines every few
// milliseconds while they flow and sleeps when the log has been quiet for a while, so a line costs
// no wake-up. A thread that logs never waits on the log's reader:
//   - a producer that finds the buffer past its high-water mark while nobody is writing writes the
//     batch itself (the writer is short of CPU, not blocked), without blocking on a pipe or a
//     terminal;
//   - when the buffer is full because the reader has stopped, lines are dropped and counted, and
//     where the log resumes it says "<SERVER-WARN> registro: N righe perse";
//   - a failed write (a full disk) loses its batch's lines the same way, and the first failure is
//     reported once on standard error with the system's reason.
#pragma once

// Formats one line (the format carries its own '\n') with formattaRiga and logs it. Thread-safe.
// Lines longer than DIM_RIGA bytes are cut, keeping their newline.
void registra(const char *formato, ...) __attribute__((format(printf, 1, 2)));

// From now on lines go through the writer thread. Call once, from one thread; standard output is
// flushed first. The process's exit writes what is still pending.
void avviaScrittoreRegistro();

// Returns once every line logged before the call has been written, or the log's reader has made no
// progress for two seconds. Safe to call from any thread (not from a signal handler).
void svuotaRegistro();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread started after,
// and starts a thread that waits for them: at the first one it writes every pending line and ends
// the process as that signal would, so its exit status is the signal's. Call first thing in main,
// before any other thread exists.
void arrestaAlSegnale();

// For tests: while true, the writer thread takes no batch, as when it gets no CPU.
void sospendiScrittoreRegistro(bool sospeso);
