// The log: printf-style lines on standard output, each formatted by one call and written whole,
// never mixed with another thread's line, and each thread's lines in the order it logged them.
//
// Until avviaRegistro is called, registra writes each line through stdio. After it, lines are
// appended to one bounded ring under a short lock, and every line a request logs is handed to the
// kernel before that request's reply goes out. Many threads' lines go in one write (group
// commit): the thread that finds nobody writing writes every pending line itself; while it
// writes, one other thread waits to write next, and the rest hand their replies to that next
// write, which sends them right after it, and go back to their sockets at once. Standard output
// is written without ever blocking on its reader:
//   - when the reader stops taking data, replies go out at once, the lines stay in the ring and a
//     background thread writes them as the reader takes them;
//   - when the ring is full, lines are dropped and counted, and "<SERVER-WARN> registro: N righe
//     perse" stands where they were lost;
//   - a failed write (a full disk) loses the pending lines the same way; each episode of failures
//     is reported on standard error with the system's reason.
#pragma once

#include <cstddef>

// Formats one line (the format carries its own '\n') with formattaRiga and logs it. Thread-safe.
// Lines longer than DIM_RIGA bytes are cut, keeping their newline.
void registra(const char *formato, ...) __attribute__((format(printf, 1, 2)));

// Returns once every line the calling thread has logged is in the kernel's hands (written or,
// after a failed write, counted as lost), or at once when the reader has stopped taking data. A
// thread's first call also covers every line logged before it by any thread (a dialogue's first
// listing carries the listener's lines). Call it right before a send that must follow the lines.
// Thread-safe; before avviaRegistro it flushes stdout.
void consegnaRegistro();

// For lines that no reply follows (a closing line, an accept failure), before the thread ends or
// goes back to waiting: writes them as consegnaRegistro does, or, when the next write is already
// sure to start (another thread waits to write), leaves them to it and returns at once. No line
// waits for a timer either way.
void affidaRegistro();

// A reply a[0..na) b[0..nb) for `socket` (a stream socket), to go out once every line the calling
// thread has logged is in the kernel's hands. Returns false when the caller sends it itself now,
// as after consegnaRegistro: its lines are out, or the reader has stalled. Returns true when
// another thread is about to write and the reply was handed to that write, which sends it right
// after it (all of it, no SIGPIPE, never waiting for the peer): the buffers and the socket then
// stay untouched until esitoRisposta says the reply has gone. REQUIRES: no reply of the calling
// thread still handed over.
bool affidaRisposta(int socket, const void *a, size_t na, const void *b, size_t nb);

// Waits until the reply the calling thread handed over last has gone out: at once, in the common
// case, where the peer has read it before asking again. Returns 0, or -1 with errno and the bytes
// that went out in *inviati when its send failed. Call before touching its buffers again, and
// before closing its socket or ending the thread.
int esitoRisposta(size_t *inviati);

// From now on lines go through the ring. Call once, from one thread; stdout is flushed first. At
// the process's exit the pending lines are written, for at most two seconds.
void avviaRegistro();

// For SIGINT, SIGTERM and SIGHUP whose action is the default one (a signal the process inherited
// as ignored stays ignored): blocks them in the calling thread, and so in every thread started
// after, and starts a thread that waits for them. At the first one it writes the lines pending at
// that moment, for at most two seconds, reports on standard error how many it could not write,
// and ends the process as that signal would. Call first thing in main, before any other thread.
void arrestaAlSegnale();
