/*
 * The log's protocol, as implemented in registro/registro.cpp, for an exhaustive search with SPIN.
 *
 * PRODUTTORI dialogue threads each log RIGHE lines of their own, in order, and after any of them
 * (always after the last) commit and send a reply; one ring of ANELLO lines under one lock; the
 * drainer; standard output's reader, which may stall FERMATE times (with FERMO_PER_SEMPRE its
 * last stall never ends); a disk on which GUASTI writes may fail; with ASCOLTATORE, the accept
 * loop, which logs a line before starting each dialogue, whose first commit (the first listing)
 * has no line of its own; with ARRESTO, a signal at any moment and the stop (with USCITA, the
 * exit's end instead: two rounds).
 *
 * Model step                                Code it stands for
 * ----------------------------------------  ----------------------------------------------------
 * produttore: d_step "registra()"           registra(): aggiungiAvviso(), then the line dropped
 *                                             (perse++) if perse > 0 or it does not fit, else
 *                                             accoda() and mioFine = coda
 * ascoltatore                               server/server.cpp's accept loop: registra() (its two
 *                                             lines as one), then avviaDialogo(); no commit
 * produttore, with ASCOLTATORE, first       server/dialogo.cpp: the thread's first
 *                                             consegnaRegistro(), before the first listing
 * produttore: "consegnaRegistro()"          consegnaRegistro(): attendiSveglio() reads testaVista
 *                                             without the lock (a copy of testa stored with it);
 *                                             else consegnaFino(mioFine, or coda for a thread with
 *                                             no line yet, impatient, no deadline)
 * cima()                                    consegnaFino(): the top of its loop, in its order:
 *                                             chiuso (wait for ever on `mai`), then return when
 *                                             testa >= obiettivo, fermo and impatient, or the
 *                                             deadline; inScrittura -> aspetta(); fermo -> poll();
 *                                             else prendiTurno(true)
 * accoda(), ATTENDE, dopoAttesa()           aspetta(): queued last in the circular list `attese`,
 *                                             awake for GIRI_SVEGLIO turns then on its own
 *                                             condition variable, until esito is SVEGLIATA or
 *                                             TURNO; the stop's, or its deadline: out of the list;
 *                                             consegnaFino(): a TURNO found with chiuso set is
 *                                             no turn (back to the top of its loop)
 * POLL, dopoPoll()                          consegnaFino(): poll(POLLOUT) with the lock released,
 *                                             then prendiTurno(true) unless it timed out, the turn
 *                                             was taken meanwhile, or chiuso
 * iniziaScrittura()                         scriviEPassa(): aggiungiAvviso(), da = testa, a = coda,
 *                                             the lock released
 * scrivi()                                  scriviEPassa(): the loop of scriviOra() (writev, or
 *                                             sendmsg with MSG_DONTWAIT) until all is taken or
 *                                             EAGAIN
 * dopoScrittura()                           scriviEPassa(), the lock taken again: testa (and
 *                                             testaVista) moved on; EAGAIN sets fermo and signals
 *                                             svegliaSvuotatore; a failure adds righeIn(inizioTesta,
 *                                             coda) to perse, empties the ring and appends the loss
 *                                             line; testa == coda clears fermo
 * passaTurno()                              passaTurno(): nothing while chiuso; wakes (SVEGLIATA)
 *                                             the queued whose fine <= testa, all when fermo; hands
 *                                             the turn (TURNO) to the first one left, or gives it up
 * svuotatore                                svuotatore(): waits until fermo, then consegnaFino(coda,
 *                                             patient, no deadline), again while fermo
 * arresto, up to chiudiPasso()              attendiArresto() -> chiudi(1) (allUscita() -> chiudi(2)):
 *                                             one deadline; each round aggiungiAvviso(), then
 *                                             consegnaFino(coda, patient, deadline)
 * chiudiPasso(), CHIUDE, prendiPerSempre()  chiudi(): while inScrittura, aspetta() with fine =
 *                                             UINT64_MAX for up to 100 ms; then prendiTurno(true),
 *                                             chiuso = true
 * FINE_SCRITTURA, conta()                   chiudi(): while scrivendo (scriviEPassa() between its
 *                                             unlock and lock), a wait on scrittaFinita for up to
 *                                             100 ms more; then righeIn(inizioTesta, coda) + perse
 * morto                                     the report on stderr, raise(): the process is gone
 *
 * Each stretch of the code under the lock is one atomic step here: it touches nothing that
 * changes outside the lock (testaVista is written with testa), so no interleaving is lost, and the
 * mutex needs no variable. A line is one slot of the ring (the code's ring holds bytes and frees
 * whole lines only). One write (the code's loop of scriviOra calls) is one step that hands the
 * kernel all it took or, when the reader stalls at that write, part of it or nothing (EAGAIN);
 * a stall that no write meets changes nothing but the time. Time: the stop's deadline is at most
 * TENTATIVI rounds of its loop, and its timed waits and poll time out only while the reader is
 * stalled (a write that is taken is far shorter than two seconds); chiudi()'s 100 ms wait for the
 * turn never expires (every thread gets the CPU sooner) unless CHIUDI_SCADE, nor its second 100 ms
 * wait for a write in progress unless CHIUDI_SCADE=2. The waits awake are not
 * modelled apart from the sleep: both end on the same esito. Not modelled: lines cut by a failure
 * (and the newline that ends them), the report of each episode on stderr, the aPezzi mode, and
 * registra before avviaRegistro.
 *
 * Properties: no invalid end state (deadlock), and the stop always reaches its end; one writer at
 * a time, and no write begun after the stop's count; the kernel gets each producer's lines in
 * order, none twice, and a gap only behind a loss line; a line is dropped only when the ring is
 * full (never with a reader that does not stall and a ring as large as all the lines); a reply
 * goes out only after its lines are written or, after a failed write, counted lost, unless the
 * reader is stalled (fermo), and a dialogue's first listing after the accept loop's line for it; a sleeper is woken only
 * when its lines are out or the reader stalled, or handed the turn while its lines are pending;
 * the loss count is exact:
 * with the log quiet and no signal, lines logged = lines written + lines counted by loss lines
 * written or still in the ring + perse (and the ring holds no other line), and at the stop's count, lines logged = written + counted + reported not
 * written; the stop never goes on for lines logged after the signal (each round for lines logged
 * before it), and with a reader that never stalls it writes every one of those.
 *
 * Mutants, one switch each (see verifica.sh): RISPOSTA_PRIMA_DELLA_SCRITTURA (testa moved on when
 * the write starts, so a commit returns before its lines are written), TURNO_LASCIATO_PRESTO
 * (inScrittura cleared as the write starts), CONTEGGIO_SBAGLIATO (the loss line counts one line
 * fewer), OBIETTIVO_MOBILE (the stop's target read again from coda at each turn of the loop),
 * SVEGLIA_TUTTI (passaTurno wakes every queued thread, as a broadcast would), AVVISO_CONTATO_UNO
 * (a failed write counts a loss line it loses as one line, not the lines it reports),
 * SENZA_RIGHE_NIENTE (a thread with no line of its own commits to mioFine, 0, not to coda: its
 * first listing goes out before the accept loop's lines), TURNO_DOPO_LA_CHIUSURA (a thread handed
 * the turn just before the stop took it writes anyway), CONTA_DURANTE_LA_SCRITTURA (the stop
 * counts without waiting for a write in progress); these two with CHIUDI_SCADE.
 *
 * With CHIUDI_SCADE chiudi()'s wait for the turn may expire while the turn is with a queued thread
 * handed it just before (TURNO) and not yet running: that thread must find chiuso and not write,
 * and the count must still be exact, since chiudi waits for a write in progress before counting.
 * Only when that second wait expires too (CHIUDI_SCADE=2: a writer not scheduled for 100 ms) may
 * the count include the lines of the write still in progress, which are then reported as not
 * written although written: never fewer than the lines truly not written.
 */

#ifndef PRODUTTORI
#define PRODUTTORI 2
#endif
#ifndef RIGHE
#define RIGHE 2
#endif
#ifndef ANELLO
#define ANELLO 3
#endif
#ifndef FERMATE
#define FERMATE 0
#endif
#ifndef GUASTI
#define GUASTI 0
#endif
#ifndef TENTATIVI
#define TENTATIVI 3
#endif
#ifdef USCITA
#define PASSI 2
#else
#define PASSI 1
#endif
#ifdef FERMO_PER_SEMPRE
#define RIPRENDE (fermate < FERMATE)
#else
#define RIPRENDE true
#endif

#define SVUOTATORE (PRODUTTORI + 1)
#define ARRESTATORE (PRODUTTORI + 2)
#define NUM_ID (PRODUTTORI + 3)
#define MAI 255               /* chiudi()'s Attesa::fine, UINT64_MAX */
#define AVVISO 128            /* a slot holding the loss line "N righe perse": AVVISO + N */
#define RIGA(p, i) ((p) * 16 + (i))

/* What a thread does next. */
#define CIMA 0
#define FATTO 1               /* consegnaFino returns, testa >= obiettivo */
#define FINITO 2              /* it returns before: stalled and impatient, or the deadline */
#define ATTENDE 3             /* queued, asleep on its own condition variable */
#define POLL 4
#define SCRIVE 5              /* it holds the turn and writes, the lock released */
#define CHIUSO 6              /* waits for ever: the stop has counted */
#define DORME 7
#define CHIUDE 8
#define CONTATO 9
#define FINE_SCRITTURA 10     /* the stop holds the turn for good and waits for a write in progress */

/* Shared, guarded by the lock (registro's fields). Positions count lines ever put in the ring. */
byte anello[ANELLO];
byte coda;                    /* position after the last line appended */
byte testa;                   /* lines handed to the kernel or lost (== testaVista, and
                                 == inizioTesta: whole lines) */
bool inScrittura;             /* the turn */
byte perse;                   /* lines lost that no loss line in the ring counts yet */
bool fermo;
bool chiuso;
byte fila[NUM_ID];            /* the list `attese`, by id, in arrival order */
byte inFila;
byte fino[NUM_ID];            /* Attesa::fine of each queued thread */
bool turno[NUM_ID];           /* Attesa::esito == TURNO */
bool svegliata[NUM_ID];       /* Attesa::esito == SVEGLIATA */

/* The reader, and the disk. */
bool lettoreFermo;
byte fermate;
byte guasti;

bool segnale;                 /* the signal came */
bool morto;                   /* raise(): nothing happens any more */
byte finiti;

/* Ghosts: what the kernel received, checked line by line. */
byte prossima[PRODUTTORI + 1];     /* each producer's next line expected out */
bool avvisoDopo[PRODUTTORI + 1];   /* a loss line went out since that producer's last line */
byte uscite;                       /* producer lines out */
byte contate;                      /* lines counted by loss lines out */
byte registrate;                   /* registra() calls */
byte scriventi;                    /* threads writing */
byte obiettivoAlSegnale;           /* coda when the signal came */
byte persaNelGuasto[PRODUTTORI + 1];  /* each producer's latest line lost by a failed write */
/* With ASCOLTATORE the accept loop's lines are producer 0's: line p before dialogue p starts. */
bool avviato[PRODUTTORI + 1];
bool accettataAscolto[PRODUTTORI + 1];

/* aggiungiAvviso(): the loss line, if lines were lost and it fits. */
inline aggiungiAvviso() {
    if
    :: perse > 0 && coda - testa < ANELLO ->
#ifdef CONTEGGIO_SBAGLIATO
        anello[coda % ANELLO] = AVVISO + perse - 1;
#else
        anello[coda % ANELLO] = AVVISO + perse;
#endif
        coda++;
        perse = 0
    :: else
    fi
}

/* aspetta(), its first half: queued last. */
inline accoda(f) {
    turno[io] = false;
    svegliata[io] = false;
    fino[io] = f;
    fila[inFila] = io;
    inFila++;
    passo = ATTENDE
}

/* Out of the queue: the entry at j. */
inline togliDallaFila() {
    fino[fila[j]] = 0;
    q = j;
    do
    :: q + 1 < inFila -> fila[q] = fila[q + 1]; q++
    :: else -> break
    od;
    q = 0;
    inFila--;
    fila[inFila] = 0
}

/* aspetta() timed out: out of the queue. */
inline esciDallaFila() {
    j = 0;
    do
    :: fila[j] == io -> togliDallaFila(); break
    :: else -> j++
    od;
    j = 0
}

/* scriviEPassa(), up to the write. REQUIRES: the turn. */
inline iniziaScrittura() {
    assert(!chiuso);
    aggiungiAvviso();
    da = testa;
    a = coda;
    scriventi++;
    assert(scriventi == 1);   /* one writer at a time */
#ifdef TURNO_LASCIATO_PRESTO
    inScrittura = false;
#endif
#ifdef RISPOSTA_PRIMA_DELLA_SCRITTURA
    testa = a;
#endif
    passo = SCRIVE
}

/* consegnaFino(), the top of its loop. REQUIRES: the lock. */
inline cima() {
#ifndef SENZA_RIGHE_NIENTE
    if :: !paziente && obiettivo == 0 -> obiettivo = coda :: else fi;   /* a thread with no line yet */
#endif
    if
    :: aTempo && tentativi == TENTATIVI -> scaduta = true
    :: aTempo && tentativi < TENTATIVI -> tentativi++
    :: else
    fi;
#ifdef OBIETTIVO_MOBILE
    if :: aTempo -> obiettivo = coda :: else fi;
#endif
    if
    :: chiuso -> passo = CHIUSO
    :: !chiuso && testa >= obiettivo -> passo = FATTO
    :: else ->
        if
        :: (fermo && !paziente) || scaduta -> passo = FINITO
        :: else ->
            /* the stop never goes on for lines logged after the signal */
            assert(!aTempo || testa < obiettivoAlSegnale);
            if
            :: inScrittura -> accoda(obiettivo)
            :: !inScrittura && fermo -> passo = POLL
            :: else -> inScrittura = true; iniziaScrittura()
            fi
        fi
    fi
}

/* aspetta() returned turno or svegliata. */
inline dopoAttesa() {
    if
#ifdef TURNO_DOPO_LA_CHIUSURA
    :: turno[io] && chiuso -> turno[io] = false; iniziaScrittura()
#else
    :: turno[io] && chiuso -> turno[io] = false; cima()   /* handed over before the stop took it */
#endif
    :: turno[io] && !chiuso -> turno[io] = false; assert(testa < obiettivo); iniziaScrittura()
    :: else ->
        /* woken only when its lines are out, or the reader stalled */
        assert(testa >= obiettivo || fermo);
        svegliata[io] = false;
        cima()
    fi
}

/* poll() returned ready, the lock taken again. */
inline dopoPoll() {
    if
    :: inScrittura || chiuso -> cima()
    :: else -> inScrittura = true; iniziaScrittura()
    fi
}

/* Outside the lock: one write of slots da..a, to k. The kernel takes each line while the reader
 * takes data: every producer's lines in order, none twice, a gap only behind a loss line. */
inline scrivi() {
    atomic {
        k = da;
        if
        :: !lettoreFermo -> m = a
        :: !lettoreFermo && fermate < FERMATE ->
            /* the reader stalls before this write, or partway */
            m = da;
            do :: m + 1 < a -> m++ :: break od;
            lettoreFermo = true;
            fermate++
        :: lettoreFermo -> m = da
#if GUASTI > 0
        :: !lettoreFermo && guasti < GUASTI && a > da ->
            /* the write fails (a full disk) at once, or partway */
            m = da;
            do :: m + 1 < a -> m++ :: break od;
            guasto = true;
            guasti++
#endif
        fi;
        d_step {
            do
            :: k < m ->
                v = anello[k % ANELLO];
                if
                :: v >= AVVISO ->
                    contate = contate + (v - AVVISO);
                    j = 0;
                    do :: j <= PRODUTTORI -> avvisoDopo[j] = true; j++ :: else -> break od
                :: else ->
                    j = v / 16;
                    assert(v % 16 >= prossima[j]);                    /* neither twice nor reordered */
                    assert(v % 16 == prossima[j] || avvisoDopo[j]);  /* a gap only behind a loss line */
                    prossima[j] = v % 16 + 1;
                    avvisoDopo[j] = false;
                    uscite++
                fi;
                k++
            :: else -> break
            od;
            j = 0; v = 0; m = 0
        }
    }
}

/* dopoScrittura(), the write having got to k. */
inline dopoScrittura() {
    scriventi--;
    testa = k;
    if
    :: guasto ->
        /* every line the ring holds is lost, counted, and the loss line goes in */
        guasto = false;
        do
        :: testa != coda ->
            v = anello[testa % ANELLO];
            if
#ifdef AVVISO_CONTATO_UNO
            :: v >= AVVISO -> perse++
#else
            :: v >= AVVISO -> perse = perse + v - AVVISO
#endif
            :: else -> perse++; persaNelGuasto[v / 16] = v % 16
            fi;
            testa++
        :: else -> break
        od;
        v = 0;
        aggiungiAvviso()
    :: !guasto && k != a -> fermo = true   /* EAGAIN; the drainer is signalled */
    :: else
    fi;
    if :: fermo && testa == coda -> fermo = false :: else fi;
    da = 0; a = 0; k = 0
}

/* passaTurno(). */
inline passaTurno() {
    if
    :: chiuso
    :: else ->
        j = 0;
        do
#ifdef SVEGLIA_TUTTI
        :: j < inFila -> svegliata[fila[j]] = true; togliDallaFila()
#else
        :: j < inFila && (fino[fila[j]] <= testa || fermo) -> svegliata[fila[j]] = true; togliDallaFila()
        :: j < inFila && !(fino[fila[j]] <= testa || fermo) -> j++
#endif
        :: j >= inFila -> break
        od;
        if
        :: inFila == 0 -> inScrittura = false
        :: else -> turno[fila[0]] = true; j = 0; togliDallaFila()
        fi;
        j = 0
    fi
}

/* consegnaFino(obiettivo, paziente, aTempo: the stop's deadline), until it returns. */
inline consegnaFino() {
    d_step { cima() };
    do
    :: passo == FATTO || passo == FINITO -> break
    :: passo == ATTENDE -> d_step { turno[io] || svegliata[io] -> dopoAttesa() }
    :: passo == ATTENDE && aTempo && lettoreFermo ->
        /* pthread_cond_timedwait: ETIMEDOUT */
        d_step {
            if
            :: turno[io] || svegliata[io] -> dopoAttesa()
            :: else -> esciDallaFila(); scaduta = true; cima()
            fi
        }
    :: passo == POLL ->
end_poll:
        if
        :: d_step { !lettoreFermo -> dopoPoll() }
        :: aTempo && lettoreFermo -> passo = FINITO   /* poll() returned 0 */
        fi
    :: passo == SCRIVE -> scrivi(); d_step { dopoScrittura(); passaTurno(); cima() }
    od;
    j = 0   /* (a step of its own: a break may not land in a d_step) */
}

proctype produttore(byte io) provided (!morto) {
    byte i = 1, mio, ultima, obiettivo, passo, da, a, k, m, v, j, q, tentativi;
    bool paziente = false, aTempo = false, scaduta, guasto;
#ifdef ASCOLTATORE
    /* started by the accept loop; the first listing's commit, with no line of its own yet */
    avviato[io];
    consegnaFino();
    passo = CIMA; obiettivo = 0;
    assert(fermo || !accettataAscolto[io] || prossima[0] > io || persaNelGuasto[0] >= io);
#endif
    do
    :: i <= RIGHE ->
        /* registra() */
        d_step {
            aggiungiAvviso();
            if
            :: perse == 0 && coda - testa < ANELLO ->
                anello[coda % ANELLO] = RIGA(io, i);
                coda++;
                mio = coda;
                ultima = i
            :: else ->
                assert(FERMATE > 0 || ANELLO < PRODUTTORI * RIGHE);   /* lost only when it must be */
                perse++
            fi;
            registrate++
        };
        /* more lines of the same request, or its reply */
        if
        :: i < RIGHE -> i++
        :: true ->
            /* consegnaRegistro() */
            if
            :: mio != 0 && testa >= mio   /* attendiSveglio(): testaVista, without the lock */
            :: else -> obiettivo = mio; consegnaFino()
            fi;
            passo = CIMA; obiettivo = 0;
            /* the reply */
            assert(fermo || prossima[io] > ultima || persaNelGuasto[io] >= ultima);
            if :: i == RIGHE -> break :: else -> i++ fi
        fi
    od;
    finiti++
}

proctype svuotatore() provided (!morto) {
    byte io = SVUOTATORE, obiettivo, passo = DORME, da, a, k, m, v, j, q, tentativi;
    bool paziente = true, aTempo = false, scaduta, guasto;
    do
    :: passo == DORME ->
end_dorme:
        d_step { fermo -> obiettivo = coda; passo = CIMA }
    :: passo == CIMA ->
        consegnaFino();
        d_step { if :: fermo -> obiettivo = coda; passo = CIMA :: else -> obiettivo = 0; passo = DORME fi }
    od
}

proctype lettore() provided (!morto) {
end_legge:
    do
    :: lettoreFermo && RIPRENDE -> lettoreFermo = false
    od
}

#ifdef ARRESTO
/* chiudi(): the turn, for good; then it waits for a write in progress (scrivendo). */
inline prendiPerSempre() {
    inScrittura = true;
    chiuso = true;
    passo = FINE_SCRITTURA
}

/* chiudi(): what stderr will report. */
inline conta() {
    nonScritte = perse;
    k = testa;
    do
    :: k != coda ->
        v = anello[k % ANELLO];
        if :: v >= AVVISO -> nonScritte = nonScritte + v - AVVISO :: else -> nonScritte++ fi;
        k++
    :: else -> break
    od;
    k = 0; v = 0;
    /* every line logged is written, counted by a loss line written, or reported; when the wait
     * for a write in progress timed out, its lines may be reported as not written too */
#if defined(CHIUDI_SCADE) && CHIUDI_SCADE > 1
    if
    :: scriventi == 0 -> assert(registrate == uscite + contate + nonScritte)
    :: else -> assert(registrate <= uscite + contate + nonScritte)
    fi;
#else
    assert(registrate == uscite + contate + nonScritte);
#endif
    /* a reader that never stalled got every line logged before the signal */
    assert(FERMATE > 0 || testa >= obiettivoAlSegnale);
    passo = CONTATO
}

/* chiudi(): `while (inScrittura && aspetta() == svegliata)`. */
inline chiudiPasso() {
    if
    :: inScrittura -> accoda(MAI); passo = CHIUDE
    :: else -> prendiPerSempre()
    fi
}

proctype arresto() {
    byte io = ARRESTATORE, obiettivo, passo, da, a, k, m, v, j, q, tentativi, nonScritte, passi = PASSI;
    bool paziente = true, aTempo = true, scaduta, guasto;
    /* chiudi(passi), at the signal or at exit: one deadline for every round */
    do
    :: passi > 0 ->
        d_step {
            segnale = true;
            aggiungiAvviso();
            obiettivo = coda;
            obiettivoAlSegnale = coda;
            passi--
        };
        consegnaFino()
    :: else -> break
    od;
    passi = 0;
    d_step { chiudiPasso() };
    do
    :: passo == CONTATO -> break
#ifdef CONTA_DURANTE_LA_SCRITTURA
    :: passo == FINE_SCRITTURA -> d_step { conta() }
#else
    :: passo == FINE_SCRITTURA -> d_step { scriventi == 0 -> conta() }
#endif
#if defined(CHIUDI_SCADE) && CHIUDI_SCADE > 1
    :: passo == FINE_SCRITTURA -> d_step { conta() }   /* its second 100 ms pass too */
#endif
    :: passo == CHIUDE ->
        d_step {
            turno[io] || svegliata[io] ->
            if
            :: turno[io] -> turno[io] = false; prendiPerSempre()
            :: else -> svegliata[io] = false; chiudiPasso()
            fi
        }
#ifdef CHIUDI_SCADE
    :: passo == CHIUDE ->
        /* its 100 ms pass: the holder of the turn, or its heir, is not scheduled meanwhile */
        d_step {
            if
            :: turno[io] -> turno[io] = false; prendiPerSempre()
            :: svegliata[io] -> svegliata[io] = false; chiudiPasso()
            :: else -> esciDallaFila(); prendiPerSempre()
            fi
        }
#endif
    od;
    /* segnalaNonScritte(), the default action, raise() */
    morto = true;
end_morto:
    do :: morto od
}
#endif

#ifdef ASCOLTATORE
/* The accept loop: a line for each connection, then the dialogue's thread; it never commits. */
proctype ascoltatore() provided (!morto) {
    byte p = 1;
    do
    :: p <= PRODUTTORI ->
        d_step {
            aggiungiAvviso();
            if
            :: perse == 0 && coda - testa < ANELLO ->
                anello[coda % ANELLO] = RIGA(0, p);
                coda++;
                accettataAscolto[p] = true
            :: else -> perse++
            fi;
            registrate++
        };
        avviato[p] = true;
        p++
    :: else -> break
    od
}
#endif

/* Every producer done and the log quiet, no signal: every line out or counted; what the ring
 * still holds is a loss line that a failed write left for the next write. */
proctype fine() provided (!morto) {
    byte k, v, inAnello;
end_attesa:
    d_step {
        finiti == PRODUTTORI && !fermo && !inScrittura && !segnale;
        k = testa;
        do
        :: k != coda ->
            v = anello[k % ANELLO];
            assert(GUASTI > 0 && v >= AVVISO);
            inAnello = inAnello + v - AVVISO;
            k++
        :: else -> break
        od;
        assert(registrate == uscite + contate + perse + inAnello)
    }
}

init {
    byte p;
    atomic {
        p = 1;
        prossima[0] = 1;
        do :: p <= PRODUTTORI -> prossima[p] = 1; run produttore(p); p++ :: else -> break od;
#ifdef ASCOLTATORE
        run ascoltatore();
#endif
        run svuotatore();
        run lettore();
#ifdef ARRESTO
        if :: run arresto() :: skip fi;
#endif
        run fine()
    }
}
