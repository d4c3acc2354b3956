/*
 * The log's protocol, as implemented in registro/registro.cpp, for an exhaustive search with SPIN.
 *
 * PRODUTTORI dialogue threads each log RIGHE lines of their own (the first one RIGHE_PRIMO), in
 * order; after any of them (always after the last) a request ends with a commit: affidaRisposta()
 * with its reply or, as for a line no reply follows, affidaRegistro(); each new request first
 * waits for its last reply (esitoRisposta()), and so does the thread's end. One ring of ANELLO
 * lines under one lock; the drainer; standard output's reader, which may stall FERMATE times
 * (with FERMO_PER_SEMPRE its last stall never ends); a disk on which GUASTI writes may fail; with
 * PIENI, a reply's peer that once has no room; with ASCOLTATORE, the accept loop, which logs a
 * line before starting each dialogue, whose first commit (the first listing, consegnaRegistro())
 * has no line of its own; with ARRESTO, a signal at any moment and the stop (with USCITA, the
 * exit's end instead: two rounds).
 *
 * Model step                                Code it stands for
 * ----------------------------------------  ----------------------------------------------------
 * produttore: d_step "registra()"           a request's first line: esitoRisposta() (its wait
 *                                             for the last reply, attendiRestituzione()), then
 *                                             valuta() fills the reply's buffers; each line:
 *                                             registra(): aggiungiAvviso(), then the line dropped
 *                                             (perse++) if perse > 0 or it does not fit, else
 *                                             accoda() and mioFine = coda
 * ascoltatore                               server/server.cpp's accept loop: registra() (its two
 *                                             lines as one), then avviaDialogo(); no commit
 * produttore, with ASCOLTATORE, first       server/dialogo.cpp's inviaPrimoElenco():
 *                                             consegnaRegistro(), then the first listing
 * produttore: the commit                    affidaRisposta() (mia) or affidaRegistro() (lascia):
 *                                             impegnaMie(), without the lock, returns at once when
 *                                             testaVista (a copy of testa stored with it) >=
 *                                             mioFine; then mia: affida() pushes it on `affidate`
 *                                             unless the list is CHIUSA (return true); lascia:
 *                                             returns when the list is open; else, the lock
 *                                             taken, impegna(mioFine, or coda for a thread with
 *                                             no line yet)
 * impegnaCima()                             impegna(), in its order: chiuso
 *                                             (wait for ever on `mai`); testa >= obiettivo or
 *                                             fermo: return false; the turn free and pazienti == 0:
 *                                             inScrittura = true, scriviEPassa(); an heir: lascia
 *                                             returns, mia goes on the open list with affida()
 *                                             (return true), consegnaRegistro's empty reply
 *                                             (miaAttesa) too, and attendiRestituzione(); else
 *                                             aspettaTurno(), then return false
 * affida()                                  affida(): the compare-and-swap that pushes the reply
 * EREDE                                     aspettaTurno(): erede = its Attesa, `affidate` opened
 *                                             (nullptr); then, the lock released, awake for
 *                                             GIRI_SVEGLIO turns, then on its condition variable
 *                                             under the lock, until esito is TURNO or SVEGLIATA;
 *                                             with TURNO the write of Attesa::da..a at once,
 *                                             without the lock (scrivi()), then, the lock taken,
 *                                             dopoScrittura(); Attesa::lista its list
 * svegliata()                               aspettaTurno() woken with SVEGLIATA, the lock taken
 * RESTITUZIONE                              attendiRestituzione() of consegnaRegistro's reply:
 *                                             awake for GIRI_RESTITUZIONE turns, then, the lock
 *                                             taken, stato from AFFIDATA to ATTESA and a wait on
 *                                             `restituite` until LIBERA
 * finisci()                                 impegna() returns, the lock released: inviaLista()
 *                                             (restituisci(): each reply's inviaSenzaAttesa(),
 *                                             then stato LIBERA, `restituite` broadcast for one
 *                                             waited for; then, the lock taken, aiResti() for
 *                                             those whose peers had no room, svegliaSvuotatore
 *                                             signalled); then the caller's own send
 *                                             (inviaInsieme()) when affidaRisposta returned false
 * pazienteCima()                            consegnaFino(): the top of its loop, in its order:
 *                                             chiuso (wait for ever on `mai`), then return when
 *                                             testa >= obiettivo or the deadline has passed,
 *                                             with passaTurno() if the turn is free (an heir may
 *                                             be left waiting for it);
 *                                             inScrittura -> attendiTurnoLibero(): pazienti++,
 *                                             a wait on turnoLibero;
 *                                             fermo -> poll(); else inScrittura = true
 * PAZIENTE                                  attendiTurnoLibero(): pthread_cond_(timed)wait on
 *                                             turnoLibero, then pazienti--
 * POLL                                      consegnaFino(): poll(POLLOUT) with the lock released,
 *                                             then inScrittura = true unless it timed out, the turn
 *                                             was taken meanwhile, or chiuso
 * iniziaScrittura()                         scriviEPassa(): aggiungiAvviso(), da = testa, a = coda,
 *                                             scrivendo = true, the lock released
 * scrivi()                                  scrivi(): the loop of scriviOra() (writev, or
 *                                             sendmsg with MSG_DONTWAIT) until all is taken or
 *                                             EAGAIN
 * dopoScrittura()                           dopoScrittura(), the lock taken again: scrivendo =
 *                                             false; testa (and testaVista) moved on; EAGAIN sets
 *                                             fermo and signals svegliaSvuotatore; a failure adds
 *                                             righeIn(inizioTesta, coda) to perse, empties the ring
 *                                             and appends the loss line; testa == coda clears fermo
 * passaTurno()                              passaTurno(): nothing while chiuso; with an heir and
 *                                             pazienti == 0 or fermo: erede = null, Attesa::lista =
 *                                             affidate, exchanged for CHIUSA, and the turn kept
 *                                             with TURNO, aggiungiAvviso(), Attesa::da = testa,
 *                                             Attesa::a = coda, scrivendo = true; or given up with
 *                                             SVEGLIATA when fermo; else the turn given up;
 *                                             turnoLibero broadcast when given up
 * svuotatore                                svuotatore(): waits until fermo or resti; when fermo,
 *                                             consegnaFino(coda, GIRO_SVUOTATORE_MS on); then
 *                                             finisciResti()
 * finisciResti()                            finisciResti(): poll() on the peers, restituisci()
 *                                             with inviaSenzaAttesa(), aiResti()
 * arresto, up to CHIUDE                     attendiArresto() -> chiudi(1) (allUscita() ->
 *                                             chiudi(2)): one deadline; each round
 *                                             aggiungiAvviso(), then consegnaFino(coda,
 *                                             deadline); then while inScrittura,
 *                                             attendiTurnoLibero() for up to 100 ms
 * prendiPerSempre(), FINE_SCRITTURA, conta() chiudi(): inScrittura = true, chiuso = true; while
 *                                             scrivendo, a wait on scrittaFinita for up to 100 ms;
 *                                             then righeIn(inizioTesta, coda) + perse
 * morto                                     the report on stderr, raise(): the process is gone
 *
 * Each stretch of the code under the lock is one atomic step here: it touches nothing that changes
 * outside the lock (testaVista is written with testa, an heir's esito and its bytes under the lock
 * too, the list's compare-and-swap is one step), so no interleaving is lost, and the mutex needs
 * no variable. A line is one slot of the ring (the code's ring holds bytes and frees whole lines
 * only). One write (the code's loop of scriviOra calls) is one step that hands the kernel all it
 * took or, when the reader stalls at that write, part of it or nothing (EAGAIN); a stall that no
 * write meets changes nothing but the time. impegnaMie()'s look at testaVista, its push or look at
 * the list and the stretch that follows are one step: what is left out is the list closed or
 * opened between them, which the step meets a moment later, or testa moved on after the look,
 * which at most sends later a reply whose lines are out. An heir's look at its esito and its write
 * are one step (it writes at once, touching only what it was handed). The sends of a list and the
 * caller's own reply, with the lock released after impegna, are checked at the end of its last
 * stretch under the lock: the earliest they can go, when the fewest lines are out; their replies
 * are given back there too (later only delays their owners). A reply's send is one step: a peer
 * that has no room takes part of it or nothing, and the drainer finishes it at once (its poll()
 * ends when the peer reads). Time: the stop's deadline is at most TENTATIVI rounds of its loop
 * while the reader stalls, and its timed waits and polls time out only while the reader is stalled
 * (a write that is taken is far shorter than two seconds); the drainer's round of
 * GIRO_SVUOTATORE_MS ends only while the reader stalls with a reply on `resti` (without one its
 * next round would go on committing to a later coda: the same steps); chiudi()'s 100 ms wait for
 * the turn never expires (every thread gets the CPU sooner) unless CHIUDI_SCADE, nor its second
 * 100 ms wait for a write in progress unless CHIUDI_SCADE=2. The waits awake (the heir's, the
 * owner's for its reply) are not modelled apart from the sleep: both end on the same state. Not
 * modelled: lines cut by a failure (and the newline that ends them), the report of each episode on
 * stderr, a reply's failed send, the aPezzi mode, and registra before avviaRegistro.
 *
 * Properties: no invalid end state (deadlock: among them a reply handed over that nobody sends,
 * whose owner waits for it for ever), and the stop always reaches its end; one writer at a time
 * (an heir's write counted from the hand-over), and no write after the stop's count; the kernel
 * gets each producer's lines in order, none twice, and a gap only behind a loss line; a line is
 * dropped only when the ring is full (never with a reader that does not stall and a ring as large
 * as all the lines); a reply goes out, whoever sends it (its owner, the writer it was handed to,
 * an heir woken without the turn), only after its lines are written or, after a failed write,
 * counted lost, unless the reader is stalled (fermo), and with the buffers it was handed with; a
 * dialogue's first listing after the accept loop's line for it; the list is open exactly while
 * there is an heir; an heir is woken without the turn only when its lines are out or the reader
 * stalled; the loss count is exact: with the log quiet and no signal (every reply given back, no
 * list, no heir, no patient commit), lines logged = lines written + lines counted by loss lines
 * written or still in the ring + perse (and the ring holds no other line: a line left to the
 * heir's write is written), and at the stop's count, lines logged = written + counted + reported
 * not written; the stop never goes on for lines logged after the signal (each round for lines
 * logged before it), and with a reader that never stalls it writes every one of those.
 *
 * Mutants, one switch each (see verifica.sh): RISPOSTA_PRIMA_DELLA_SCRITTURA (testa moved on when
 * the write starts, so a commit returns before its lines are written), TURNO_LASCIATO_PRESTO
 * (inScrittura cleared as the write starts), CONTEGGIO_SBAGLIATO (the loss line counts one line
 * fewer), OBIETTIVO_MOBILE (the stop's target read again from coda at each turn of the loop),
 * SVEGLIA_SENZA_TURNO (passaTurno wakes the heir without the turn, SVEGLIATA, with a reader that
 * takes data), AVVISO_CONTATO_UNO (a failed write counts a loss line it loses as one line, not the
 * lines it reports), SENZA_RIGHE_NIENTE (a thread with no line of its own commits to mioFine, 0,
 * not to coda: its first listing goes out before the accept loop's lines), SCRIVENDO_IN_RITARDO
 * (an heir's write in progress only once it runs, not from the hand-over),
 * CONTA_DURANTE_LA_SCRITTURA (the stop counts without waiting for a write in progress), these two
 * with CHIUDI_SCADE; AFFIDA_SENZA_EREDE (passaTurno leaves the list open, so replies are pushed on
 * it with no heir), LASCIA_SENZA_EREDE (affidaRegistro leaves while the turn is held and nobody
 * waits to write next), LISTA_DOPO_LA_SCRITTURA (the heir takes `affidate` once its write is over
 * instead of with the turn, replies handed to the next heir among them), SVEGLIATA_SENZA_LISTA (an
 * heir woken without the turn drops its list), LISTA_PRIMA_DELLA_TESTA (the heir sends its list as
 * its write returns, before it moves testa and sets fermo), RISPOSTA_RIUSATA (a request fills its
 * reply's buffers without esitoRisposta(), the last reply maybe still handed over). Patient
 * commits that are not served before the heir could keep the stop waiting for the turn while the
 * log is busy, and a patient commit that leaves without passaTurno() leaves an heir waiting only
 * when the stop follows (the only patient commits that wait for the turn are the stop's and the
 * drainer's behind the stop): neither is an error a bounded safety search can show.
 *
 * With CHIUDI_SCADE chiudi()'s wait for the turn may expire while the turn is with an heir handed
 * it just before (TURNO) and not yet running: its write is in progress from the hand-over, so
 * chiudi waits for it before counting and the count must still be exact. Only when that second
 * wait expires too (CHIUDI_SCADE=2: a writer not scheduled for 100 ms) may the count include the
 * lines of the write still in progress, or not yet begun, which are then reported as not written
 * although written: never fewer than the lines truly not written.
 */

#ifndef PRODUTTORI
#define PRODUTTORI 2
#endif
#ifndef RIGHE
#define RIGHE 2
#endif
#ifndef RIGHE_PRIMO
#define RIGHE_PRIMO RIGHE
#endif
#ifdef ASCOLTATORE
#define TUTTE (RIGHE_PRIMO + (PRODUTTORI - 1) * RIGHE + PRODUTTORI)
#else
#define TUTTE (RIGHE_PRIMO + (PRODUTTORI - 1) * RIGHE)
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
#ifndef PIENI
#define PIENI 0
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
#define AVVISO 128            /* a slot holding the loss line "N righe perse": AVVISO + N */
#define RIGA(p, i) ((p) * 16 + (i))
#define BIT(p) (1 << (p))

/* What a thread does next. */
#define CIMA 0
#define FATTO 1               /* impegna or consegnaFino returns, the caller sends its own reply */
#define AFFIDATO 2            /* impegna returns true: the reply handed to the heir's write */
#define EREDE 3               /* aspettaTurno(): the heir, until the writer hands it its esito */
#define RESTITUZIONE 4        /* consegnaRegistro's empty reply handed over, attendiRestituzione() */
#define PAZIENTE 5            /* a patient commit waiting on turnoLibero */
#define POLL 6
#define SCRIVE 7              /* it holds the turn and writes, the lock released */
#define CHIUSO 8              /* waits for ever on `mai`: the stop holds the turn for good */
#define DORME 9
#define CHIUDE 11
#define CONTATO 12
#define FINE_SCRITTURA 13     /* the stop holds the turn for good and waits for a write in progress */

/* Attesa::esito */
#define IN_ATTESA 0
#define SVEGLIATA 1
#define TURNO 2

/* Shared, guarded by the lock (registro's fields). Positions count lines ever put in the ring. */
byte anello[ANELLO];
byte coda;                    /* position after the last line appended */
byte testa;                   /* lines handed to the kernel or lost (== testaVista, and
                                 == inizioTesta: whole lines) */
bool inScrittura;             /* the turn */
byte perse;                   /* lines lost that no loss line in the ring counts yet */
bool fermo;
bool chiuso;
byte erede;                   /* the heir's id, 0: none */
byte esito[PRODUTTORI + 1];   /* each heir's Attesa::esito */
byte lista[PRODUTTORI + 1];   /* Attesa::lista, a set of producers' replies */
#ifdef LISTA_DOPO_LA_SCRITTURA
bool listaDopo[PRODUTTORI + 1];
#endif
byte affidate;                /* the list `affidate`, a set of producers' replies */
bool aperta;                  /* affidate != CHIUSA: open while there is an heir */
byte daE[PRODUTTORI + 1];     /* Attesa::da and Attesa::a of each heir handed the turn */
byte aE[PRODUTTORI + 1];
byte resti;                   /* the drainer's list `resti` */
byte pazienti;
bool affidata[PRODUTTORI + 1];  /* Consegna::affidata of each producer's reply */
byte pieni;                   /* sends that found no room at their peer, so far */
byte pienoDi;                 /* the producer whose peer may have no room */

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
byte scriventi;                    /* threads writing: `scrivendo` */
byte obiettivoAlSegnale;           /* coda when the signal came */
bool contato;                      /* the stop has counted */
byte persaNelGuasto[PRODUTTORI + 1];  /* each producer's latest line lost by a failed write */
/* Each producer's reply buffers: the request they hold now; the request, and its last line in the
 * ring, of the reply handed over; an empty reply (consegnaRegistro's) handed over. */
byte risposta[PRODUTTORI + 1];
byte affidataPer[PRODUTTORI + 1];
byte ultimaAffidata[PRODUTTORI + 1];
bool vuota[PRODUTTORI + 1];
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

/* A reply of producer p goes out: only after its lines are written or, after a failed write,
 * counted lost, unless the reader is stalled. */
inline inviata(p, fine) {
    assert(fermo || prossima[p] > fine || persaNelGuasto[p] >= fine)
}

/* inviaLista() then chiudiLista(): each reply of the set l sent with the lock released, its
 * buffers still the ones handed over; then given back or, when its peer had no room (the first
 * time for producer pienoDi's peer, PIENI times at most), passed to the drainer. */
inline inviaLista(l) {
    j = 1;
    do
    :: j <= PRODUTTORI && (l & BIT(j)) ->
        if
        :: !vuota[j] ->
            assert(risposta[j] == affidataPer[j]);   /* not reused while handed over */
            inviata(j, ultimaAffidata[j])
        :: else
        fi;
        if
        :: pieni < PIENI && !vuota[j] && j == pienoDi -> pieni++; resti = resti | BIT(j)
        :: else -> affidata[j] = false
        fi;
        affidataPer[j] = 0; ultimaAffidata[j] = 0; vuota[j] = false;
        j++
    :: j <= PRODUTTORI && !(l & BIT(j)) -> j++
    :: else -> break
    od;
    j = 0;
    l = 0
}

/* impegna() returns: with the lock released, the list it was handed is sent, then its own reply
 * unless handed over (affidaRisposta returned false). */
inline finisci() {
    inviaLista(daInviare);
    if :: mia && passo == FATTO -> inviata(io, ultima) :: else fi;
    passo = FATTO;
    mia = false; lascia = false; obiettivo = 0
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

/* Outside the lock: one write of slots da..a, to k. The kernel takes each line while the reader
 * takes data: every producer's lines in order, none twice, a gap only behind a loss line. */
inline scrivi() {
    atomic {
#if !defined(CHIUDI_SCADE) || CHIUDI_SCADE < 2
        assert(!contato);   /* no write after the stop's count */
#endif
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

/* scriviEPassa() after the write, the lock taken again, the write having got to k. */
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

/* passaTurno(): the patient commits waiting on turnoLibero wake when the turn is given up. An heir
 * handed the turn is handed the bytes it writes, its write in progress (scrivendo) from now on. */
inline passaTurno() {
    if
    :: chiuso
    :: !chiuso && erede != 0 && (pazienti == 0 || fermo) ->
#ifdef LISTA_DOPO_LA_SCRITTURA
        listaDopo[erede] = true;
#else
        lista[erede] = affidate;
        affidate = 0;
#ifndef AFFIDA_SENZA_EREDE
        aperta = false;
#endif
#endif
#ifdef SVEGLIA_SENZA_TURNO
        inScrittura = false;
        esito[erede] = SVEGLIATA;
#else
        inScrittura = !fermo;
        if
        :: fermo -> esito[erede] = SVEGLIATA
        :: else ->
            aggiungiAvviso();
            daE[erede] = testa;
            aE[erede] = coda;
#ifndef SCRIVENDO_IN_RITARDO
            scriventi++;
            assert(scriventi == 1);   /* one writer at a time */
#endif
            esito[erede] = TURNO
        fi;
#endif
        erede = 0
    :: else -> inScrittura = false
    fi
}

/* affida(): the reply, or consegnaRegistro's empty one, pushed on the open list. */
inline affida() {
    assert(!affidata[io]);
    affidate = affidate | BIT(io);
    affidata[io] = true;
    vuota[io] = !mia;
    affidataPer[io] = risposta[io];
    ultimaAffidata[io] = ultima
}

/* impegna(). REQUIRES: the lock. */
inline impegnaCima() {
    if
    :: chiuso -> passo = CHIUSO
    :: !chiuso && (testa >= obiettivo || fermo) -> passo = FATTO; finisci()
    :: !chiuso && !(testa >= obiettivo || fermo) && !inScrittura && pazienti == 0 ->
        inScrittura = true;
        iniziaScrittura()
    :: else ->
        if
#ifdef LASCIA_SENZA_EREDE
        :: !mia && lascia -> passo = FATTO; finisci()
#endif
        :: erede != 0 ->
            if
            /* affidaRegistro: its lines left to the heir's write */
            :: !mia && lascia -> passo = FATTO; finisci()
            :: else ->
                /* the reply, or consegnaRegistro's empty one, on the list, open with an heir */
                assert(aperta);
                affida();
                if :: mia -> passo = AFFIDATO; finisci() :: else -> passo = RESTITUZIONE fi
            fi
        :: else ->
            /* aspettaTurno(): the heir opens the list */
#ifndef LISTA_DOPO_LA_SCRITTURA
            assert(!aperta && affidate == 0);
#endif
            erede = io;
            aperta = true;
            esito[io] = IN_ATTESA;
            passo = EREDE
        fi
    fi
}

/* aspettaTurno(): the heir's wake-up without the turn, the lock taken again. */
inline svegliata() {
    /* woken without the turn only when the reader stalled, or its lines are out */
    assert(testa >= obiettivo || fermo);
    daInviare = lista[io];
    lista[io] = 0;
#ifdef LISTA_DOPO_LA_SCRITTURA
    if :: listaDopo[io] -> daInviare = affidate; affidate = 0; listaDopo[io] = false :: else fi;
    if :: erede == 0 -> aperta = false :: else fi;
#endif
#ifdef SVEGLIATA_SENZA_LISTA
    daInviare = 0;
#endif
    esito[io] = IN_ATTESA;
    passo = FATTO;
    finisci()
}

/* After the write of slots da..a: the lock taken, dopoScrittura() and passaTurno(); impegna
 * returns. */
inline finisciScrittura() {
#ifdef LISTA_PRIMA_DELLA_TESTA
    d_step { inviaLista(daInviare) };
#endif
    d_step {
        dopoScrittura();
        passaTurno();
#ifdef LISTA_DOPO_LA_SCRITTURA
        if :: listaDopo[io] -> daInviare = affidate; affidate = 0; listaDopo[io] = false :: else fi;
        if :: erede == 0 -> aperta = false :: else fi;
#endif
        passo = FATTO;
        finisci()
    }
}

/* impegna(obiettivo, mia, lascia), its loop, until it returns. */
inline impegnaFino() {
    do
    :: passo == FATTO -> break
    /* aspettaTurno(): with TURNO it writes the bytes it was handed without the lock */
    :: passo == EREDE ->
        if
        :: atomic {
            esito[io] == TURNO ->
            esito[io] = IN_ATTESA;
            daInviare = lista[io];
            lista[io] = 0;
            da = daE[io];
            a = aE[io];
            daE[io] = 0;
            aE[io] = 0;
#ifdef SCRIVENDO_IN_RITARDO
            scriventi++;
            assert(scriventi == 1);
#endif
            scrivi()
           };
           finisciScrittura()
        :: d_step { esito[io] == SVEGLIATA -> svegliata() }
        fi
    :: passo == RESTITUZIONE -> d_step { !affidata[io] -> passo = FATTO; finisci() }
    :: passo == SCRIVE -> scrivi(); finisciScrittura()
    od;
    j = 0   /* (a step of its own: a break may not land in a d_step) */
}

proctype produttore(byte io) provided (!morto) {
    byte i = 1, righe = RIGHE, mio, ultima, obiettivo, passo = FATTO, da, a, k, m, v, j, daInviare;
    bool nuova = true, mia, lascia, guasto;
    if :: io == 1 -> righe = RIGHE_PRIMO :: else fi;
#ifdef ASCOLTATORE
    /* started by the accept loop; the first listing's consegnaRegistro, with no line of its own */
    avviato[io];
    d_step {
#ifndef SENZA_RIGHE_NIENTE
        obiettivo = coda;
#endif
        impegnaCima()
    };
    impegnaFino();
    assert(fermo || !accettataAscolto[io] || prossima[0] > io || persaNelGuasto[0] >= io);
#endif
    do
    :: d_step {
           /* a new request waits in esitoRisposta() for its last reply, then valuta() fills the
            * reply's buffers (risposta) and logs its lines with registra() */
#ifdef RISPOSTA_RIUSATA
           i <= righe ->
#else
           i <= righe && (!nuova || !affidata[io]) ->
#endif
           if :: nuova -> risposta[io] = i; nuova = false :: else fi;
           aggiungiAvviso();
           if
           :: perse == 0 && coda - testa < ANELLO ->
               anello[coda % ANELLO] = RIGA(io, i);
               coda++;
               mio = coda;
               ultima = i
           :: else ->
               assert(FERMATE > 0 || ANELLO < TUTTE);   /* lost only when it must be */
               perse++
           fi;
           registrate++
       };
       if
       :: i < righe -> i++   /* more lines of the same request */
       :: true ->
           /* the commit: affidaRisposta(), or affidaRegistro() for a line no reply follows */
#ifdef RUOLI
           if :: io == PRODUTTORI -> lascia = true :: else -> mia = true fi;
#else
           if :: mia = true :: lascia = true fi;
#endif
           d_step {
               if
               /* impegnaMie(), without the lock: testaVista; then affida(), pushed on the heir's
                * list if open; or, for affidaRegistro, a look at it */
               :: mio != 0 && testa >= mio -> passo = FATTO; finisci()
               :: else ->
                   if
                   :: mia && aperta -> affida(); passo = AFFIDATO; finisci()
                   :: lascia && aperta -> passo = FATTO; finisci()
                   :: else ->
                       if :: mio != 0 -> obiettivo = mio :: else -> obiettivo = coda fi;
                       impegnaCima()
                   fi
               fi
           };
           impegnaFino();
           nuova = true;
           i++
       fi
    /* esitoRisposta() before closing */
    :: d_step { i > righe && !affidata[io] -> finiti++ }; break
    od
}

/* consegnaFino(), the top of its loop. REQUIRES: the lock. */
inline pazienteCima() {
    if
    :: alSegnale && lettoreFermo && tentativi == TENTATIVI -> scaduta = true
    :: alSegnale && lettoreFermo && tentativi < TENTATIVI -> tentativi++
    :: else
    fi;
#ifdef OBIETTIVO_MOBILE
    if :: alSegnale -> obiettivo = coda :: else fi;
#endif
    if
    :: chiuso -> passo = CHIUSO
    :: !chiuso && (testa >= obiettivo || scaduta) ->
        /* the turn may have been given up for it, an heir left waiting */
        if :: !inScrittura -> passaTurno() :: else fi;
        passo = FATTO
    :: else ->
        /* the stop never goes on for lines logged after the signal */
        assert(!alSegnale || testa < obiettivoAlSegnale);
        if
        :: inScrittura -> pazienti++; passo = PAZIENTE
        :: !inScrittura && fermo -> passo = POLL
        :: else -> inScrittura = true; iniziaScrittura()
        fi
    fi
}

/* consegnaFino(obiettivo, scadenza), until it returns. Its deadline passes only while the reader
 * stalls: for the stop after TENTATIVI rounds or at a timed wait; for the drainer's round only
 * when it has replies to finish (else its next round commits to coda as this one goes on). */
#define SCADE (lettoreFermo && (alSegnale || resti != 0))
inline consegnaFino() {
    d_step { pazienteCima() };
    do
    :: passo == FATTO -> break
    :: passo == PAZIENTE ->
        if
        :: d_step { !inScrittura -> pazienti--; pazienteCima() }
        :: d_step { SCADE -> pazienti--; scaduta = true; pazienteCima() }
        fi
    :: passo == POLL ->
end_poll:
        if
        :: d_step {
               !lettoreFermo ->
               if
               :: inScrittura || chiuso -> pazienteCima()
               :: else -> inScrittura = true; iniziaScrittura()
               fi
           }
        :: d_step { SCADE -> scaduta = true; pazienteCima() }   /* poll() returned 0 */
        fi
    :: passo == SCRIVE -> scrivi(); d_step { dopoScrittura(); passaTurno(); pazienteCima() }
    od;
    j = 0   /* (a step of its own: a break may not land in a d_step) */
}

/* finisciResti(): the peers take data, each reply given back. */
inline finisciResti() {
    j = 1;
    do
    :: j <= PRODUTTORI -> if :: resti & BIT(j) -> affidata[j] = false :: else fi; j++
    :: else -> break
    od;
    j = 0;
    resti = 0;
    passo = DORME
}

proctype svuotatore() provided (!morto) {
    byte io = SVUOTATORE, obiettivo, passo = DORME, da, a, k, m, v, j, tentativi;
    bool alSegnale = false, scaduta, guasto;
    do
    :: passo == DORME ->
end_dorme:
        d_step {
            fermo || resti != 0 ->
            if :: fermo -> obiettivo = coda; passo = CIMA :: else -> finisciResti() fi
        }
    :: passo == CIMA -> consegnaFino(); d_step { obiettivo = 0; scaduta = false; finisciResti() }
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
    contato = true;
    passo = CONTATO
}

proctype arresto() {
    byte io = ARRESTATORE, obiettivo, passo, da, a, k, m, v, j, tentativi, nonScritte, passi = PASSI;
    bool alSegnale = true, scaduta, guasto;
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
    /* its wait for the turn, as a patient commit, then the turn for good */
    d_step { if :: inScrittura -> pazienti++; passo = CHIUDE :: else -> prendiPerSempre() fi };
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
    :: passo == CHIUDE -> d_step { !inScrittura -> pazienti--; prendiPerSempre() }
#ifdef CHIUDI_SCADE
    /* its 100 ms pass: the holder of the turn, or the heir handed it, is not scheduled meanwhile */
    :: passo == CHIUDE -> d_step { pazienti--; prendiPerSempre() }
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

/* Every producer done (each reply given back) and the log quiet, no signal: no list holds a
 * reply and nobody waits to write; every line out or counted; what the ring still holds is a loss
 * line that a failed write left for the next write. */
proctype fine() provided (!morto) {
    byte k, v, inAnello;
end_attesa:
    d_step {
        finiti == PRODUTTORI && !fermo && !inScrittura && !segnale;
        assert(affidate == 0 && !aperta && resti == 0 && erede == 0 && pazienti == 0);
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
#if PIENI > 0
        if :: pienoDi = 1 :: pienoDi = 2 :: PRODUTTORI > 2 -> pienoDi = 3 fi;
#endif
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
