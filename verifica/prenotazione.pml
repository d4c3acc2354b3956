/*
 * The booking protocol of the stadium, as implemented, for an exhaustive search with SPIN.
 *
 * One sector of FILE rows of POSTI seats; THREAD dialogue threads, each asking once for a block
 * of n seats, n chosen freely from 1 to POSTI + 1; one more thread builds listings meanwhile.
 * Every lock and unlock, and every read and write of a shared field, is a step of its own (a
 * `x -= n` is a read, then a write), so the search sees every interleaving the code allows.
 *
 * Model step                              Code it stands for
 * --------------------------------------  ------------------------------------------------------
 * LOCK/UNLOCK(mutexSettore), read          server/dialogo.cpp valuta(): the free-seat test
 *   liberiSettore into t                     (lock, numPosti > postiLiberi, unlock)
 * LOCK/UNLOCK(mutexSettore), pochi         stadio/gestioneStadio.cpp prenotaPosti(): the early
 *                                            refusal (lock, postiLiberi < n, unlock)
 * do r < FILE ... od                       prenotaPosti(): the scan of the rows, in order
 * LOCK(mutexFila[r]), prenotato = false    prenotaPosti(): row lock, `bool prenotato = false`
 * t = liberiFila[r]; t >= n                prenotaPosti(): a row with too few seats passed over
 * the scan for k                           cercaBlocco(): first k with n free seats from k,
 *                                            each seat's occupato read as its own step
 * posto = io; t = liberiFila; liberiFila   occupaBlocco(): per seat, occupato = 1 and
 *   = t - 1                                  postiLiberi-- (read, write)
 * LOCK(mutexSettore); t = liberiSettore;   occupaBlocco(): s->postiLiberi -= n (read, write),
 *   liberiSettore = t - n; rimasti = ...     rimasti = s->postiLiberi, unlock
 * filaSettore[r] = liberiFila[r] (inside   occupaBlocco(): s->liberiPerFila[r] = postiLiberi of
 *   the sector lock)                         the row, in the same critical section
 * versione++ (inside the sector lock)     occupaBlocco() -> notaCambioConteggi(), after the count
 * prenotato = true                         prenotaPosti(): decided by the block found
 * UNLOCK(mutexFila[r]); if prenotato       prenotaPosti(): row unlock, then return 1
 * the listing after a reply: read         server/dialogo.cpp elencoAggiornato(): versioneStadio(),
 *   versione; if it differs from the         and only if it differs from the kept one,
 *   kept one, lock, read liberiSettore       costruisciElenco() -> stampaDescrizioneSettore() under
 *   and each filaSettore, unlock, keep       the sector lock alone: the free count and the row
 *   them                                     record copied in one hold of it
 * the first listing                        threadPrincipale() -> inviaPrimoElenco(), the same
 *
 * Properties: no invalid end state (deadlock); a seat is free when it is taken; counts never
 * negative; no lock held on return; a result of 1 holds exactly its n adjacent seats in one row;
 * 0 only when no row holds n adjacent free seats; -1 (and the dialogue's refusal) only when fewer
 * than n seats are free; the listing after a booking shows it; at the end each row's count equals
 * its free seats, the sector's count their sum, and each row's taken seats run from its first seat;
 * a kept listing refreshed at the end shows the final count; every listing's rows sum to its free
 * count, and at the end the sector's copy of each row's count equals the row's.
 * Seats are never released, so "holds none now" at the return means "held none when scanned".
 *
 * GIA_PRESI seats of the first row may be taken before the search starts (an earlier booking);
 * SENZA_ELENCO leaves the listing thread out, to keep the three-thread search small.
 *
 * Mutants, one switch each (see verifica.sh): ORDINE_INVERTITO, FILA_SENZA_LOCK,
 * CONTEGGIO_FUORI_LOCK, RITORNO_PRIMA_DELLO_SBLOCCO, ESITO_INIZIALE_PRENOTATO, for the kept
 * listing VERSIONE_PRIMA_DEL_LOCK (bumped before the count is written under the lock) and
 * VERSIONE_DIMENTICATA (never bumped), and for the row record FILE_FUORI_LOCK (the row's count
 * copied after the sector lock is released).
 */

#ifndef FILE
#define FILE 2
#endif
#ifndef POSTI
#define POSTI 3
#endif
#ifndef THREAD
#define THREAD 2
#endif
/* Seats of the first row already taken by an earlier booking when the search starts. */
#ifndef GIA_PRESI
#define GIA_PRESI 0
#endif

#define TOTALE (FILE * POSTI)
#define NESSUNO 255

#define PRENOTATO 1       /* prenotaPosti returned 1 */
#define NESSUNA_FILA 2    /* prenotaPosti returned 0 */
#define POCHI 3           /* prenotaPosti returned -1 */
#define TROPPI 4          /* the dialogue refused before calling it */

byte posto[TOTALE];       /* Posto::occupato: 0 free, else the id of the thread that took it */
short liberiFila[FILE];   /* Fila::postiLiberi, guarded by mutexFila */
short liberiSettore = TOTALE - GIA_PRESI; /* Settore::postiLiberi, guarded by mutexSettore */
byte filaSettore[FILE];   /* Settore::liberiPerFila, guarded by mutexSettore */
byte mutexFila[FILE];     /* 0 free, else the id of its holder */
byte mutexSettore;
byte versione;            /* versioneStadio() */
byte finiti;
bool elencoFinito;

inline LOCK(m) { atomic { m == 0 -> m = io } }
/* The sector mutex is error-checking: only its holder may unlock it. */
inline UNLOCK(m) { assert(m == io); m = 0 }

/* stampaDescrizioneSettore(): free count and row record, one read a step, in one hold of the
 * sector lock; the rows it copied sum to the count it shows. */
inline DESCRIVI(tc, somma, j) {
    LOCK(mutexSettore);
    tc = liberiSettore;
    somma = 0;
    j = 0;
    do
    :: j < FILE -> somma = somma + filaSettore[j]; j++
    :: else -> break
    od;
    UNLOCK(mutexSettore);
    assert(somma == tc);
    somma = 0; j = 0
}

/* REQUIRES: inside d_step. liberiOra = free seats now; bloccoOra = some row holds n adjacent free. */
inline statoOra() {
    liberiOra = 0;
    bloccoOra = false;
    j = 0;
    do
    :: j < FILE ->
        c = 0;
        q = 0;
        do
        :: q < POSTI ->
            if
            :: posto[j * POSTI + q] == 0 -> liberiOra++; c++; if :: c >= n -> bloccoOra = true :: else fi
            :: else -> c = 0
            fi;
            q++
        :: else -> break
        od;
        j++
    :: else -> break
    od
}

proctype dialogo(byte io) {
    byte n, r, k, i, liberi, trovato, esito;
    short t, rimasti;
    bool pochi, prenotato;
    byte j, q, c, mie, filaMia, primo, ultimo;
    byte liberiOra;
    bool bloccoOra;

    byte vc;                  /* the kept listing: its version and the count it shows */
    short tc, somma;

    /* inviaPrimoElenco() */
    vc = versione;
    DESCRIVI(tc, somma, j);

    n = 1;
    do
    :: n < POSTI + 1 -> n++
    :: break
    od;

    /* valuta(): the free-seat test under the sector lock alone */
    LOCK(mutexSettore);
    t = liberiSettore;
    UNLOCK(mutexSettore);
    if
    :: n > t -> esito = TROPPI; goto ritorno
    :: else
    fi;

    /* prenotaPosti(): the early refusal */
    LOCK(mutexSettore);
    pochi = (liberiSettore < n);
#ifdef ORDINE_INVERTITO
    /* one thread keeps the sector lock across the scan and takes row locks inside it */
    if :: io != 1 -> UNLOCK(mutexSettore) :: else fi;
#else
    UNLOCK(mutexSettore);
#endif
    if
    :: pochi ->
#ifdef ORDINE_INVERTITO
        if :: io == 1 -> UNLOCK(mutexSettore) :: else fi;
#endif
        esito = POCHI; goto ritorno
    :: else
    fi;

    r = 0;
    do
    :: r < FILE ->
#ifndef FILA_SENZA_LOCK
        LOCK(mutexFila[r]);
#endif
#ifdef ESITO_INIZIALE_PRENOTATO
        prenotato = true;
#else
        prenotato = false;
#endif
        t = liberiFila[r];
        if
        :: t >= n ->
            /* cercaBlocco() */
            trovato = NESSUNO;
            k = 0;
            do
            :: k + n <= POSTI ->
                if
                :: posto[r * POSTI + k] != 0 -> k++
                :: else ->
                    liberi = 0;
                    i = k;
                    do
                    :: i < k + n ->
                        if :: posto[r * POSTI + i] == 0 -> liberi++ :: else fi;
                        i++
                    :: else -> break
                    od;
                    if
                    :: liberi == n -> trovato = k; break
                    :: else -> k++
                    fi
                fi
            :: else -> break
            od;
            k = 0; liberi = 0;   /* dead from here: reset so equal states are stored once */
            if
            :: trovato != NESSUNO ->
                /* occupaBlocco() */
                i = trovato;
                do
                :: i < trovato + n ->
                    assert(posto[r * POSTI + i] == 0);   /* free when taken */
                    posto[r * POSTI + i] = io;
                    t = liberiFila[r];
                    liberiFila[r] = t - 1;
                    assert(liberiFila[r] >= 0);
                    i++
                :: else -> break
                od;
#ifdef VERSIONE_PRIMA_DEL_LOCK
                versione++;
#endif
#ifdef ORDINE_INVERTITO
                if :: io != 1 -> LOCK(mutexSettore) :: else fi;
#else
                LOCK(mutexSettore);
#endif
#ifdef CONTEGGIO_FUORI_LOCK
                t = liberiSettore;
                UNLOCK(mutexSettore);
                liberiSettore = t - n;
                rimasti = liberiSettore;
                t = liberiFila[r];
                filaSettore[r] = t;
#else
                t = liberiSettore;
                liberiSettore = t - n;
                rimasti = liberiSettore;
#ifndef FILE_FUORI_LOCK
                t = liberiFila[r];
                filaSettore[r] = t;
#endif
#if !defined(VERSIONE_PRIMA_DEL_LOCK) && !defined(VERSIONE_DIMENTICATA)
                versione++;
#endif
#ifdef ORDINE_INVERTITO
                if :: io != 1 -> UNLOCK(mutexSettore) :: else fi;
#else
                UNLOCK(mutexSettore);
#endif
#ifdef FILE_FUORI_LOCK
                t = liberiFila[r];
                filaSettore[r] = t;
#endif
#endif
                assert(liberiSettore >= 0);
                prenotato = true;
                i = 0; t = 0
            :: else
            fi;
            trovato = 0
        :: else
        fi;
#ifdef RITORNO_PRIMA_DELLO_SBLOCCO
        if :: prenotato -> esito = PRENOTATO; goto ritorno :: else fi;
#endif
#ifndef FILA_SENZA_LOCK
        UNLOCK(mutexFila[r]);
#endif
        if
        :: prenotato ->
#ifdef ORDINE_INVERTITO
            if :: io == 1 -> UNLOCK(mutexSettore) :: else fi;
#endif
            esito = PRENOTATO; goto ritorno
        :: else
        fi;
        r++
    :: else -> break
    od;
#ifdef ORDINE_INVERTITO
    if :: io == 1 -> UNLOCK(mutexSettore) :: else fi;
#endif
    esito = NESSUNA_FILA;

ritorno:
    skip;
    d_step {
        /* no lock held on return */
        assert(mutexSettore != io);
        j = 0;
        do :: j < FILE -> assert(mutexFila[j] != io); j++ :: else -> break od;
        statoOra();
        if
        :: esito == PRENOTATO ->
            /* exactly n seats, adjacent, in one row */
            mie = 0; filaMia = NESSUNO; primo = NESSUNO; ultimo = 0;
            j = 0;
            do
            :: j < TOTALE ->
                if
                :: posto[j] == io ->
                    mie++;
                    if :: filaMia == NESSUNO -> filaMia = j / POSTI; primo = j :: else fi;
                    assert(j / POSTI == filaMia);
                    ultimo = j
                :: else
                fi;
                j++
            :: else -> break
            od;
            assert(mie == n && ultimo - primo + 1 == n)
        :: esito == NESSUNA_FILA -> assert(!bloccoOra)
        :: esito == POCHI || esito == TROPPI -> assert(liberiOra < n)
        fi;
        j = 0; q = 0; c = 0; mie = 0; filaMia = 0; primo = 0; ultimo = 0; liberiOra = 0; bloccoOra = false;
        r = 0; pochi = false; prenotato = false; t = 0
    };
    /* elencoAggiornato(): the listing sent after the reply */
    t = versione;
    if
    :: t != vc ->
        vc = t;
        DESCRIVI(tc, somma, j)
    :: else
    fi;
    if
    :: esito == PRENOTATO -> assert(tc <= rimasti)   /* it shows this booking */
    :: else
    fi;
    t = 0; vc = 0; tc = 0; rimasti = 0; n = 0; esito = 0;
    finiti++
}

/* Listings built by another dialogue meanwhile: the sector lock alone. */
proctype elenco() {
    byte io = THREAD + 1;
    byte v, vc, j;
    short tc, somma;
    bool valido;
    do
    :: finiti < THREAD ->
        v = versione;
        if
        :: !valido || v != vc ->
            vc = v;
            DESCRIVI(tc, somma, j);
            valido = true;
            assert(tc >= 0 && tc <= TOTALE)
        :: else
        fi
    :: finiti == THREAD -> break
    od;
    /* once every booking is done, the kept listing, refreshed as the code would, is exact */
    if
    :: valido ->
        v = versione;
        if
        :: v != vc ->
            DESCRIVI(tc, somma, j)
        :: else
        fi;
        assert(tc == liberiSettore)
    :: else
    fi;
    elencoFinito = true
}

/* At the end: counts agree with the seats, and each row's taken seats run from its first. */
proctype fine() {
    byte j, q, libere;
    short somma;
    bool vistoLibero;
    finiti == THREAD && elencoFinito;
    d_step {
        somma = 0;
        j = 0;
        do
        :: j < FILE ->
            libere = 0;
            vistoLibero = false;
            q = 0;
            do
            :: q < POSTI ->
                if
                :: posto[j * POSTI + q] == 0 -> libere++; vistoLibero = true
                :: else -> assert(!vistoLibero)
                fi;
                q++
            :: else -> break
            od;
            assert(liberiFila[j] == libere);
            assert(filaSettore[j] == libere);
            somma = somma + libere;
            j++
        :: else -> break
        od;
        assert(liberiSettore == somma);
        assert(mutexSettore == 0)
    }
}

init {
    byte f;
    atomic {
        f = 0;
        do :: f < FILE -> liberiFila[f] = POSTI; filaSettore[f] = POSTI; f++ :: else -> break od;
        f = 0;
        do :: f < GIA_PRESI -> posto[f] = NESSUNO; f++ :: else -> break od;
        liberiFila[0] = POSTI - GIA_PRESI;
        filaSettore[0] = POSTI - GIA_PRESI;
        f = 1;
        do :: f <= THREAD -> run dialogo(f); f++ :: else -> break od;
#ifndef SENZA_ELENCO
        run elenco();
#else
        elencoFinito = true;
#endif
        run fine()
    }
}
