// Starting and stopping the programs measured: where they run (cores), where their standard output
// goes (a file, or a pipe read by `cat` on a core of its own), the port they chose read back. Every
// child gets SIGTERM when the generator dies, however it dies (Ctrl-C, SIGTERM, SIGKILL), so that
// no server outlives a stopped bench.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Where the servers started next, the generator's threads and the log's reader run.
struct Disposizione {
    cpu_set_t server, generatore, lettore;
};
extern Disposizione disposizione;

int coreDisponibili();
// Everything on every core; or, `isolato`, the servers alone on the first two cores and the
// generator on the others; with `conLettore`, the last core kept for the reader of a log pipe.
void disponi(bool isolato, bool conLettore);

// A file; a pipe read by `cat` on the reader's core; a pipe nobody reads (a stalled reader).
enum class Uscita { file, tubo, tuboFermo };

struct Avviato {
    pid_t pid = -1;
    pid_t lettore = -1;  // `cat`, when standard output is a pipe
    int tuboFermo = -1;  // the unread end, with Uscita::tuboFermo
    int porta = 0;
    std::string log;  // the file that receives its output (with a pipe, its standard error only)
};

// Starts `argv` (argv[0] a path, the port argument included) with standard output to `log`
// (Uscita::file), to a pipe read by `cat` into /dev/null, or to a pipe read no further than the
// ready line (Uscita::tuboFermo), and reads the port off the ready line
// ("pronto sulla porta N", or the box office's "http://127.0.0.1:N/"). Ends the bench with a
// message if the program does not get ready within 30 s.
Avviato avvia(const std::vector<std::string> &argv, Uscita uscita, const std::string &log);

// SIGTERM, as an operator stops it (so its log is complete); SIGKILL after 10 s. Then its reader,
// or the unread pipe.
void ferma(Avviato *a);

void pausa(double secondi);

// Starts `argv` with its output to `log` and waits until something listens on 127.0.0.1:porta
// (for programs that print no ready line, like nginx).
Avviato avviaInAscolto(const std::vector<std::string> &argv, const std::string &log, int porta);
