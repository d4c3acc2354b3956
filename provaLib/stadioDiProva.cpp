/*
 * Resets the shared `settori` array to all seats free, and audits it. Free seats are counted in
 * each row, in the sector's per-row copy and in the sector's total: the reset rewrites all three
 * from the row sizes, and the audit recounts the seats to compare them. The two single-value
 * readers take one mutex each instead.
 */
#include "provaLib/stadioDiProva.h"

#include <cstdio>

void stadioNuovo() {
    // Not atomic: the first call must finish before another thread makes one.
    static bool costruito = false;
    if (!costruito) {
        inizializzaStadio();
        costruito = true;
    }
    for (Settore &s : settori) {
        s.postiLiberi = 0;
        for (int r = 0; r < s.numeroFile; r++) {
            Fila &f = s.file[r];
            for (int p = 0; p < f.postiFila; p++) f.posti[p].occupato = 0;
            f.postiLiberi = f.postiFila;
            // The copy is one byte wide, so it matches only for rows of at most 255 seats.
            s.liberiPerFila[r] = static_cast<uint8_t>(f.postiFila);
            s.postiLiberi += f.postiFila;
        }
    }
    notaCambioConteggi();
}

std::string verificaStadio() {
    std::string errori;
    char riga[200];
    for (const Settore &s : settori) {
        int somma = 0;
        for (int r = 0; r < s.numeroFile; r++) {
            const Fila &f = s.file[r];
            int liberi = 0;
            bool visto = false;  // a free seat seen: no taken seat may follow it
            // Flags 1 1 0 1 report seat 3, since seat 2 has set `visto`.
            for (int p = 0; p < f.postiFila; p++) {
                if (f.posti[p].occupato == 0) {
                    liberi++;
                    visto = true;
                } else if (visto) {
                    snprintf(riga, sizeof riga,
                             "settore %d fila %d: posto %d occupato dopo un posto libero\n", s.codice, r, p);
                    errori += riga;
                }
            }
            if (liberi != f.postiLiberi || f.postiLiberi < 0) {
                snprintf(riga, sizeof riga, "settore %d fila %d: postiLiberi %d, posti liberi %d\n", s.codice,
                         r, f.postiLiberi, liberi);
                errori += riga;
            }
            // Adds the stored count, not `liberi`: a row and its sector wrong by the same amount
            // give only the row's error.
            somma += f.postiLiberi;
            if (s.liberiPerFila[r] != f.postiLiberi) {
                snprintf(riga, sizeof riga, "settore %d fila %d: postiLiberi %d, liberiPerFila %d\n",
                         s.codice, r, f.postiLiberi, s.liberiPerFila[r]);
                errori += riga;
            }
        }
        if (somma != s.postiLiberi || s.postiLiberi < 0) {
            snprintf(riga, sizeof riga, "settore %d: postiLiberi %d, somma delle file %d\n", s.codice,
                     s.postiLiberi, somma);
            errori += riga;
        }
    }
    return errori;
}

int32_t liberiNelSettore(int settore) {
    // `settore` is a position in the array, not the `codice` that the reports print.
    Settore &s = settori[settore];
    Presa presa(&s.mutex);
    return s.postiLiberi;
}

bool postoOccupato(int settore, int fila, int posto) {
    Fila &f = settori[settore].file[fila];
    // The row's own mutex covers its seats; the sector's is not taken.
    Presa presa(&f.mutex);
    return f.posti[posto].occupato != 0;
}
