// The log: printf-style lines on standard output, each formatted by one call and written whole,
// never mixed with another thread's line, and each thread's lines in the order it logged them.
//
// Until avviaRegistro is called, registra writes each line through stdio. After it, a thread's
// lines wait in its own buffer until it commits them (consegnaRegistro): then the thread itself
// writes them, all in one write(2) (a send for a socket), and the caller sends its reply after
// that. No thread writes another's lines. A pipe takes a write of at most PIPE_BUF bytes all at
// once, so threads write to it side by side; any other output (a file, a terminal, a socket) is
// written one thread at a time, as the kernel would serialize a file's writes anyway, so that a
// write cut by the kernel or by a kill is never followed by another thread's.
// Standard output is written without ever blocking on its reader:
//   - when the reader stops taking data, the lines go to one bounded ring, and from then on every
//     thread's lines go there until a background thread has written it all as the reader takes
//     it; replies go out meanwhile, so a line is in the kernel's hands before its reply only
//     while the reader takes data;
//   - when the ring is full, lines are dropped and counted, and "<SERVER-WARN> registro: N righe
//     perse" stands where they were lost;
//   - a failed write (a full disk) loses the lines the same way; each episode of failures is
//     reported on standard error with the system's reason.
// A line cut by the kernel (a terminal, a socket, a full disk) is finished, or ended with a
// newline, before any other byte is written, so no line is ever torn; a pipe or a file never gets
// a cut line but on a failure.
#pragma once

#include <cstddef>

// Formats one line (the format carries its own '\n') with formattaRiga and adds it to the calling
// thread's lines, committed by its next consegnaRegistro (or when the thread ends, or a full
// buffer's worth at a time). Thread-safe. Lines longer than DIM_RIGA bytes are cut, keeping their
// newline.
void registra(const char *formato, ...) __attribute__((format(printf, 1, 2)));

// Writes the lines the calling thread has logged since its last commit, in one write, and
// returns once they are in the kernel's hands (written or, after a failed write, counted as lost)
// or in the ring. Call it right before a send that must follow the lines. Once a stop by signal
// has begun, a commit that would leave its lines in the ring never returns: no reply goes out
// whose lines the stop may not write. Thread-safe; before avviaRegistro it flushes stdout.
void consegnaRegistro();

// From now on lines are written as above. Call once, from one thread; stdout is flushed first. At
// the process's exit the lines left in the ring are written, within the stop's deadline.
void avviaRegistro();

// For SIGINT, SIGTERM and SIGHUP whose action is the default one (a signal the process inherited
// as ignored stays ignored): blocks them in the calling thread, and so in every thread started
// after, and starts a thread that waits for them. At the first one the stop begins: the socket
// given to ascoltoDaFermare accepts nothing more, arrestoInCorso turns true, the lines in the
// ring are written within one deadline, the number that could not be is reported on standard
// error on a line of its own, and the process ends as that signal would, 2.5 s after the signal
// at most. Call first thing in main, before any other thread.
void arrestaAlSegnale();

// The listening socket the stop shuts down, so that no connection is taken after it.
void ascoltoDaFermare(int ascolto);

// True once a stop by signal has begun: a dialogue that receives a request then answers nothing
// and closes its connection.
bool arrestoInCorso();
