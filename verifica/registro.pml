/*
 * The log's protocol, as registro/registro.cpp implements it, for an exhaustive search with SPIN.
 *
 * What the kernel carries, and the model takes as given: a thread writes its lines to a pipe (at
 * most PIPE_BUF bytes, on a description of its own, non-blocking) whole and at once, or, when the
 * pipe has no room, not at all (EAGAIN). So a commit's write is one step that writes its line or
 * takes nothing, and the lines of concurrent writers never mix. Every other output (a regular
 * file, whose write a kill may cut; a terminal, a socket) is written under the lock, so that
 * nothing comes between a cut and its rest: those writes are the same step taken one thread at a
 * time, which the lock-free step already covers; the cut itself is not modelled, nor a failed
 * write (it loses the ring's lines the way a full ring does). A request logs one line (the lines
 * of one request go in one write). What is modelled: the stall (the ring, `fermo`, the drainer),
 * a full ring's lost lines and its loss line, and the end: the stop by a signal (ARRESTO) or the
 * exit once every thread is done, with the drain until the deadline and the count.
 *
 * Model step                         Code it stands for
 * ---------------------------------  -----------------------------------------------------------
 * produttore: ricevi                 server/dialogo.cpp's servi(): a request received; with
 *                                      arrestoInCorso() the dialogue closes, else valuta() books
 * produttore: the direct write       consegna(): fermo read clear, then scriviFinche(): the line
 *                                      written whole, or EAGAIN
 * nonScritte()                       nonScritte() under guardia: aggiungiAvviso(), accoda() (the
 *                                      line, or dropped and counted in perse), fermo set, and
 *                                      once the stop has begun, or counted, a wait for ever
 * rispondi                           inviaInsieme() of the reply after consegnaRegistro()
 * svuotatore                         svuotatore(): while fermo and not chiuso, aggiungiAvviso();
 *                                      the ring empty: fermo cleared; else its head written with
 *                                      the lock released (scrivendo), testa moved on; EAGAIN: a
 *                                      wait in poll() for room
 * chiudi()                           chiudi(): the wait while fermo until the deadline, chiuso
 *                                      set, the wait for a write from the ring in progress, the
 *                                      count of the ring's lines and perse
 * arresto                            attendiArresto(): sigwait(), then arresto set
 * lettore                            standard output's reader: it stalls FERMATE times (with
 *                                      FERMO_PER_SEMPRE the last stall never ends)
 *
 * Properties:
 *  - each thread's lines reach the output in order, each once;
 *  - a reply goes out only once its line was written, or put in the ring, or dropped and
 *    counted, and never for a line that reached the ring after the count;
 *  - once the stop has begun no request is booked;
 *  - at the count, the lines written, those the written loss lines report and those counted as
 *    not written are exactly the lines committed.
 * Mutants: RISPOSTA_PRIMA_DELLA_SCRITTURA (the reply before the commit), FUORI_ORDINE_DOPO_LO_STALLO
 * (a commit writes at once though the ring holds lines), CONTO_SBAGLIATO (the count one short),
 * PRENOTAZIONE_DOPO_IL_SEGNALE (a request booked without looking at the stop),
 * RISPOSTA_DOPO_IL_CONTO (a commit that reaches the ring returns during the stop).
 */

#ifndef PRODUTTORI
#define PRODUTTORI 2
#endif
#ifndef RIGHE
#define RIGHE 2
#endif
#ifndef ANELLO
#define ANELLO 2
#endif
#ifndef FERMATE
#define FERMATE 1
#endif

#define PERSA 255 /* a loss line in the ring: numAnello holds its count */

/* The ring, of lines (their producer and number) and loss lines; guarded by `guardia`. */
byte chiAnello[ANELLO];
byte numAnello[ANELLO];
byte testa, coda;
byte perse;
bool fermo, chiuso, scrivendo;
bool guardia;
bool arresto;
bool spazio = true; /* the reader takes data */
byte finiti;

/* Ghost state, for the properties. */
byte scritta[PRODUTTORI]; /* the number of each producer's last line written; lines from 1 */
byte stato[PRODUTTORI];   /* its latest line: 0 not committed, 1 written, 2 in the ring, 3 dropped */
bool dopoConto[PRODUTTORI]; /* its latest line reached the ring (or was dropped) after the count */
byte impegnate, scritte, riportate, contate;

inline blocca() {
    atomic { !guardia -> guardia = true }
}

inline sblocca() {
    guardia = false
}

/* A line of producer `p` numbered `n` reaches the output. */
inline scrivi(p, n) {
    assert(n > scritta[p]);
    scritta[p] = n;
    scritte++
}

inline aggiungiAvviso() {
    if
    :: perse > 0 && coda - testa < ANELLO ->
        chiAnello[coda % ANELLO] = PERSA;
        numAnello[coda % ANELLO] = perse;
        coda++;
        perse = 0
    :: else -> skip
    fi
}

/* REQUIRES: guardia held; returns with it released, or never once the stop has begun. */
inline nonScritte(p, n) {
    aggiungiAvviso();
    d_step {
        if
        :: perse > 0 || coda - testa == ANELLO -> perse++; stato[p] = 3
        :: else ->
            chiAnello[coda % ANELLO] = p;
            numAnello[coda % ANELLO] = n;
            coda++;
            stato[p] = 2
        fi;
        dopoConto[p] = chiuso;
        impegnate++
    }
    fermo = true;
    if
#ifndef RISPOSTA_DOPO_IL_CONTO
    :: arresto || chiuso ->
#else
    :: false ->
#endif
        sblocca(); /* the wait on `mai` releases it */
end_perSempre:
        false
    :: else -> sblocca()
    fi
}

inline rispondi(p) {
    d_step {
        assert(stato[p] != 0);
        assert(!dopoConto[p])
    }
}

proctype produttore(byte p) {
    byte n = 1;
    bool scritto;
    do
    :: n > RIGHE -> break
    :: else ->
#ifdef PRENOTAZIONE_DOPO_IL_SEGNALE
        assert(!arresto); /* booked */
#else
        /* received: once the stop has begun, the dialogue closes */
        d_step {
            if
            :: arresto -> n = RIGHE + 1
            :: else -> assert(!arresto) /* booked */
            fi
        }
        if
        :: n > RIGHE -> break
        :: else -> skip
        fi;
#endif
        stato[p] = 0;
#ifdef RISPOSTA_PRIMA_DELLA_SCRITTURA
        rispondi(p);
#endif
#ifdef FUORI_ORDINE_DOPO_LO_STALLO
        if
        :: true ->
#else
        if
        :: !fermo ->
#endif
            d_step {
                scritto = spazio;
                if
                :: scritto -> stato[p] = 1; scrivi(p, n); impegnate++
                :: else -> skip
                fi
            }
            if
            :: !scritto -> blocca(); nonScritte(p, n)
            :: else -> skip
            fi
        :: fermo -> blocca(); nonScritte(p, n)
        fi;
#ifndef RISPOSTA_PRIMA_DELLA_SCRITTURA
        rispondi(p);
#endif
        n++
    od;
    finiti++
}

/* The head of the ring written: a loss line reports its count. */
inline scriviTesta() {
    if
    :: chiAnello[testa % ANELLO] == PERSA -> riportate = riportate + numAnello[testa % ANELLO]
    :: else -> scrivi(chiAnello[testa % ANELLO], numAnello[testa % ANELLO])
    fi
}

proctype svuotatore() {
    bool scritto;
end_attesa:
    do
    :: atomic { !guardia && fermo && !chiuso -> guardia = true }
        aggiungiAvviso();
        if
        :: testa == coda && perse == 0 -> fermo = false; sblocca()
        :: else ->
            scrivendo = true;
            sblocca();
            d_step {
                scritto = spazio;
                if
                :: scritto -> scriviTesta()
                :: else -> skip
                fi
            }
            blocca();
            scrivendo = false;
            if
            :: scritto -> testa++
            :: else -> skip
            fi;
            sblocca();
            if
            :: !scritto ->
end_poll:
                (spazio || chiuso)
            :: else -> skip
            fi
        fi
    od
}

/* The lines of the ring's [testa, coda), a loss line counting those it reports, and perse. */
inline conta(i) {
    i = testa;
    contate = perse;
    do
    :: i == coda -> break
    :: else ->
        if
        :: chiAnello[i % ANELLO] == PERSA -> contate = contate + numAnello[i % ANELLO]
        :: else -> contate++
        fi;
        i++
    od;
#ifdef CONTO_SBAGLIATO
    if
    :: contate > 0 -> contate--
    :: else -> skip
    fi;
#endif
}

proctype chiudi() {
    byte i;
#ifdef ARRESTO
    arresto = true;
#else
    finiti == PRODUTTORI;
#endif
    /* the ring's drain, until the empty ring or the deadline */
    if
    :: atomic { !guardia && !fermo -> guardia = true }
    :: blocca()
    fi;
    chiuso = true;
    sblocca();
    atomic { !guardia && !scrivendo -> guardia = true }
    d_step {
        conta(i);
        assert(scritte + riportate + contate == impegnate)
    }
    sblocca()
}

proctype lettore() {
    byte fermate;
end_lettore:
    do
    :: fermate < FERMATE && spazio ->
        spazio = false;
        fermate++
#ifdef FERMO_PER_SEMPRE
        ;
        if
        :: fermate == FERMATE -> break
        :: else -> skip
        fi
#endif
    :: !spazio -> spazio = true
    od;
end_fermo:
    false
}

init {
    atomic {
        byte p;
        for (p : 0 .. PRODUTTORI - 1) {
            run produttore(p)
        }
        run svuotatore();
        run lettore();
        run chiudi()
    }
}
