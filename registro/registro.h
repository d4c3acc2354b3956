// The log: printf-style lines on standard output, each formatted by one call and written whole,
// never mixed with another thread's line, and each thread's lines in the order it logged them.
//
// Until avviaRegistro is called, registra writes each line through stdio. After it, lines are
// appended to one bounded ring under a short lock, and a thread about to answer a client calls
// consegnaRegistro, which hands its lines to the kernel before it returns: it writes every pending
// line itself when nobody is writing (one write carries many threads' lines), or waits for the
// write in progress. Standard output is written without ever blocking on its reader:
//   - when the reader stops taking data, consegnaRegistro returns at once, the lines stay in the
//     ring and a background thread writes them as the reader takes them;
//   - when the ring is full, lines are dropped and counted, and "<SERVER-WARN> registro: N righe
//     perse" stands where they were lost;
//   - a failed write (a full disk) loses the pending lines the same way; each episode of failures
//     is reported on standard error with the system's reason.
#pragma once

// Formats one line (the format carries its own '\n') with formattaRiga and logs it. Thread-safe.
// Lines longer than DIM_RIGA bytes are cut, keeping their newline.
void registra(const char *formato, ...) __attribute__((format(printf, 1, 2)));

// Returns once every line the calling thread has logged is in the kernel's hands (written or,
// after a failed write, counted as lost), or at once when the reader has stopped taking data. A
// thread's first call also covers every line logged before it by any thread (a dialogue's first
// listing carries the listener's lines). Call it right before sending a reply, and before a thread
// ends or goes back to waiting. Thread-safe; before avviaRegistro it flushes stdout.
void consegnaRegistro();

// From now on lines go through the ring. Call once, from one thread; stdout is flushed first. At
// the process's exit the pending lines are written, for at most two seconds.
void avviaRegistro();

// For SIGINT, SIGTERM and SIGHUP whose action is the default one (a signal the process inherited
// as ignored stays ignored): blocks them in the calling thread, and so in every thread started
// after, and starts a thread that waits for them. At the first one it writes the lines pending at
// that moment, for at most two seconds, reports on standard error how many it could not write,
// and ends the process as that signal would. Call first thing in main, before any other thread.
void arrestaAlSegnale();
