#include "registro.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t DIM_RIGA = 512;        // longer lines are cut, keeping their newline
constexpr size_t DIM_BUFFER = 1 << 20;  // lines waiting for the writer

// Guarded by guardia.
struct Registro {
    // Adaptive: the critical section is one memcpy, so a contender spins briefly instead of sleeping.
    pthread_mutex_t guardia = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    pthread_cond_t daScrivere = PTHREAD_COND_INITIALIZER;  // signalled when lines arrive
    pthread_cond_t scritto = PTHREAD_COND_INITIALIZER;     // signalled after each batch
    char *attesa = nullptr;                                // the buffer producers append to
    size_t usati = 0;                                      // bytes in attesa
    unsigned long lotti = 0;                               // batches written so far
    bool scrittoreAttivo = false;
    bool inScrittura = false;  // the writer holds a batch outside the lock
    bool scrittoreDorme = false;
};

Registro registro;
char buffers[2][DIM_BUFFER];  // one filling, one being written

// Writes all of a batch; a log that cannot be written (a closed pipe) is dropped.
void scriviTutto(const char *dati, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, dati, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        dati += w;
        n -= static_cast<size_t>(w);
    }
}

void *scrittore(void *) {
    char *libero = buffers[1];
    pthread_mutex_lock(&registro.guardia);
    for (;;) {
        while (registro.usati == 0) {
            registro.scrittoreDorme = true;
            pthread_cond_wait(&registro.daScrivere, &registro.guardia);
            registro.scrittoreDorme = false;
        }
        // Swap the buffers and write outside the lock.
        char *lotto = registro.attesa;
        size_t n = registro.usati;
        registro.attesa = libero;
        registro.usati = 0;
        registro.inScrittura = true;
        pthread_mutex_unlock(&registro.guardia);
        scriviTutto(lotto, n);
        pthread_mutex_lock(&registro.guardia);
        libero = lotto;
        registro.inScrittura = false;
        registro.lotti++;
        pthread_cond_broadcast(&registro.scritto);
    }
    return nullptr;
}

void allUscita() {
    svuotaRegistro();
}

}  // namespace

void registra(const char *formato, ...) {
    char riga[DIM_RIGA];
    va_list argomenti;
    va_start(argomenti, formato);
    int n = vsnprintf(riga, sizeof riga, formato, argomenti);
    va_end(argomenti);
    if (n < 0) return;
    size_t lunghezza = static_cast<size_t>(n);
    if (lunghezza >= sizeof riga) {
        lunghezza = sizeof riga - 1;
        riga[lunghezza - 1] = '\n';
    }

    pthread_mutex_lock(&registro.guardia);
    if (!registro.scrittoreAttivo) {
        pthread_mutex_unlock(&registro.guardia);
        fwrite(riga, 1, lunghezza, stdout);
        return;
    }
    // A full buffer means the log's reader is slow: wait for room, as a blocked write would.
    while (registro.usati + lunghezza > DIM_BUFFER) pthread_cond_wait(&registro.scritto, &registro.guardia);
    memcpy(registro.attesa + registro.usati, riga, lunghezza);
    registro.usati += lunghezza;
    const bool sveglia = registro.scrittoreDorme;
    pthread_mutex_unlock(&registro.guardia);
    if (sveglia) pthread_cond_signal(&registro.daScrivere);
}

void avviaScrittoreRegistro() {
    fflush(stdout);
    registro.attesa = buffers[0];
    pthread_attr_t attributi;
    pthread_attr_init(&attributi);
    pthread_attr_setdetachstate(&attributi, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (pthread_create(&thread, &attributi, scrittore, nullptr) != 0) {
        // Without a writer the log stays on stdio, line by line.
        pthread_attr_destroy(&attributi);
        return;
    }
    pthread_attr_destroy(&attributi);
    pthread_mutex_lock(&registro.guardia);
    registro.scrittoreAttivo = true;
    pthread_mutex_unlock(&registro.guardia);
    atexit(allUscita);
}

void svuotaRegistro() {
    pthread_mutex_lock(&registro.guardia);
    if (registro.scrittoreAttivo) {
        // Two batches from now, everything logged before this call is out.
        unsigned long fine = registro.lotti + (registro.inScrittura ? 2 : 1);
        while ((registro.usati > 0 || registro.inScrittura) && registro.lotti < fine) {
            if (registro.scrittoreDorme) pthread_cond_signal(&registro.daScrivere);
            pthread_cond_wait(&registro.scritto, &registro.guardia);
        }
    }
    pthread_mutex_unlock(&registro.guardia);
    fflush(stdout);
}
