"use strict";
// The box office page: the stadium's nine sectors, the rows and seats of the chosen one, the seats
// a booking would get now, the booking and its ticket, and the tickets this browser keeps ("Le mie
// prenotazioni"). Counts come live from /api/eventi, which also tells when the booking server
// cannot be reached and which run of it is serving; while that stream is not open, from
// /api/settori polled every second.

// The sectors in the order the map shows them, left to right and top to bottom: the order of the
// keyboard too.
const ORDINE_MAPPA = [9, 7, 8, 5, 6, 4, 3, 1, 2];
const SVG = "http://www.w3.org/2000/svg";
const SONDAGGIO = 1000;  // ms between polls while the event stream is not open
const CHIAVE_MIE = "botteghino.prenotazioni";  // localStorage: the tickets booked from this browser
const PAROLE_RIPARTITO = "Il server delle prenotazioni è ripartito: i biglietti emessi prima non valgono più";
const PAROLE_IRRAGGIUNGIBILE = "Il botteghino non riesce a raggiungere il server delle prenotazioni: riprova tra poco";
const MASSIMO_MIE = 100;  // tickets kept, the latest
const PASSO_MINIMO = 14;  // px from one seat to the next: a seat is never drawn under 12 px

let settori = [];          // as the box office last showed them
let corsa = "";            // the booking server's run they come from ("" until known)
let ripartenze = null;     // the restarts the box office had seen when this page first asked
let scelto = null;         // the chosen sector's code
let inCorso = false;       // a booking request is out
let guasto = "";           // why the booking server cannot be reached now, or ""
let flussoAperto = false;  // the event stream is delivering
let firmaEsito = "";       // the situation a refusal or failure box was shown for
let evento = {nome: "", data: "", quando: ""};
let mie = [];              // "Le mie prenotazioni": {codice, settore, nome, fila, primo, ultimo, importo, corsa, evento, stato}

const $ = id => document.getElementById(id);
const euro = n => "€ " + n.toLocaleString("it-IT");
const posti = n => n === 1 ? "1 posto" : n + " posti";
const settore = codice => settori.find(s => s.codice === codice);
const filaPiuLarga = () => settori.reduce((m, s) => Math.max(m, s.postiFila), 0) || 40;
const esauritoIl = nome => nome.startsWith("Distinti") ? nome + " sono esauriti" : nome + " è esaurita";
const intervallo = (primo, ultimo) => primo === ultimo ? "posto " + primo : "posti da " + primo + " a " + ultimo;
// Where a block of seats is: "fila 3, posti da 1 a 4".
const doveSiede = x => "fila " + x.fila + ", " + intervallo(x.primo, x.ultimo);
// The event's line: its name and its date, either alone when the other is missing.
const rigaEvento = e => [e.nome, e.quando].filter(Boolean).join(" · ");
const bloccoMassimo = s => (s.liberiPerFila || []).length ? Math.max(...s.liberiPerFila) : -1;

function classeDisponibilita(s) {
  const capienza = s.file * s.postiFila;
  if (s.postiLiberi <= 0) return "esaurito";
  const r = capienza > 0 ? s.postiLiberi / capienza : 1;
  return r > 0.5 ? "libero" : r > 0.15 ? "meta" : "quasi";
}

// The number written, or null when the field is empty; NaN for anything that is not a number.
function postiScritti() {
  const testo = $("posti").value.trim();
  return testo === "" ? null : Number(testo);
}

// What would work instead of n seats in s: ". Allo stesso prezzo Curva Nord ha 4 posti vicini
// liberi", or "" (the box office's own words for its refusals).
function altrove(s, n) {
  const altri = settori.filter(a => a.codice !== s.codice && a.prezzo === s.prezzo && bloccoMassimo(a) >= n);
  if (!altri.length || !Number.isInteger(n) || n < 1) return "";
  const nomi = altri.map(a => a.nome);
  const elenco = nomi.length === 1 ? nomi[0] : nomi.slice(0, -1).join(", ") + " e " + nomi.at(-1);
  return ". Allo stesso prezzo " + elenco + (nomi.length === 1 ? " ha " : " hanno ") +
    (n === 1 ? "1 posto libero" : posti(n) + " vicini liberi");
}

// What the server's rule would give now for n seats in s: the first row with n free seats, its
// first free seats (taken seats run from each row's first). Or why no request can succeed, and
// what would.
function anteprima(s, n) {
  const massimo = filaPiuLarga();
  if (!s) return {ok: false, testo: "Scegli un settore sulla mappa o nell'elenco."};
  if (s.postiLiberi <= 0) return {ok: false, testo: esauritoIl(s.nome) + altrove(s, n), esaurito: true};
  if (n === null) return {ok: false, vuoto: true, testo: "Quanti posti vicini? In " + s.nome + " da 1 a " +
                          Math.min(s.postiFila, s.postiLiberi) + "."};
  if (!Number.isInteger(n) || n < 1 || n > massimo) return {ok: false, testo: "Scegli da 1 a " + massimo + " posti"};
  if (n > s.postiFila) {
    return {ok: false, testo: "In " + s.nome + " le file hanno " + s.postiFila + " posti: scegli al massimo " +
            s.postiFila + " posti vicini" + altrove(s, n)};
  }
  const blocco = bloccoMassimo(s);
  if (n > s.postiLiberi) {
    let testo = (s.postiLiberi === 1 ? "Resta solo " : "Restano solo ") + posti(s.postiLiberi) + " in " + s.nome;
    if (blocco === 1 && s.postiLiberi > 1) testo += ", nessuno accanto a un altro";
    else if (blocco >= 0 && blocco < s.postiLiberi) testo += ", al massimo " + blocco + " vicini in una fila";
    return {ok: false, testo: testo + altrove(s, n)};
  }
  const file = s.liberiPerFila || [];
  for (let r = 0; r < file.length; r++) {
    if (file[r] >= n) {
      const primo = s.postiFila - file[r] + 1;
      return {ok: true, fila: r + 1, primo, ultimo: primo + n - 1};
    }
  }
  return {ok: false, testo: "In " + s.nome + " nessuna fila ha ora " + n + " posti vicini liberi: al massimo " +
          Math.max(blocco, 0) + altrove(s, n)};
}

// ---- "Le mie prenotazioni" ----

function salvaMie() {
  try { localStorage.setItem(CHIAVE_MIE, JSON.stringify(mie)); } catch { /* private mode: this page only */ }
}

function caricaMie() {
  try {
    const v = JSON.parse(localStorage.getItem(CHIAVE_MIE) || "[]");
    mie = Array.isArray(v) ? v.filter(b => b && typeof b.codice === "string") : [];
  } catch { mie = []; }
}

const valido = b => b.stato === "valido";
const spento = b => b.stato === "annullato" || b.stato === "sconosciuto";
const STATI = {
  valido: "valido",
  annullato: "non più valido: il server delle prenotazioni è ripartito da quando è stato emesso",
  sconosciuto: "non riconosciuto dal botteghino",
  daVerificare: "da verificare",
};

// The seats of this browser's valid tickets in sector `codice`.
function mieiPosti(codice) {
  return mie.filter(b => b.settore === codice && valido(b));
}

function disegnaMie() {
  const lista = $("mie");
  lista.textContent = "";
  $("nessuna").hidden = mie.length > 0;
  for (const b of [...mie].reverse()) {
    const li = document.createElement("li");
    li.className = "mia " + b.stato;
    li.dataset.codice = b.codice;
    const titolo = document.createElement("strong");
    titolo.textContent = b.nome + ", " + doveSiede(b);
    const dati = document.createElement("span");
    dati.className = "dati";
    dati.textContent = euro(b.importo) + " · codice ";
    const codice = document.createElement("code");
    codice.textContent = b.codice;
    dati.append(codice);
    const stato = document.createElement("span");
    stato.className = "statoBiglietto";
    stato.textContent = STATI[b.stato] || STATI.daVerificare;
    li.append(titolo, dati, stato);
    if (!spento(b)) {
      const mostra = document.createElement("button");
      mostra.type = "button";
      mostra.className = "secondario";
      mostra.textContent = "Mostra il biglietto";
      mostra.setAttribute("aria-label", "Mostra il biglietto " + b.codice);
      mostra.addEventListener("click", () => mostraBiglietto(b, null));
      li.append(mostra);
    }
    lista.appendChild(li);
  }
}

// Each kept ticket against the box office: 200 valid, 410 of an earlier run, 404 never issued.
async function verificaMie() {
  let annullati = false;
  await Promise.all(mie.map(async b => {
    try {
      const r = await fetch("/api/biglietti/" + encodeURIComponent(b.codice), {cache: "no-store"});
      if (r.status === 200) {
        const j = await r.json();
        b.stato = "valido";
        b.qr = j.qr;
      } else if (r.status === 410) {
        annullati ||= b.stato !== "annullato";
        b.stato = "annullato";
      } else if (r.status === 404) {
        b.stato = "sconosciuto";
      }
    } catch { /* unreachable: checked again with the next listing */ }
  }));
  salvaMie();
  if (annullati) mostraRipartito();
  disegnaMie();
  disegnaPosti(anteprima(settore(scelto), postiScritti()));
  aggiornaBigliettoMostrato();
}

// A new run of the booking server: every ticket of an earlier one is void.
function nuovaCorsa(c, n) {
  if (!c) return;
  const prima = corsa;
  corsa = c;
  let annullati = false;
  for (const b of mie) {
    if (b.corsa && b.corsa !== c && !spento(b)) {
      b.stato = "annullato";
      annullati = true;
    }
  }
  if (ripartenze === null) ripartenze = n;
  if ((prima && prima !== c) || (Number.isInteger(n) && n > ripartenze) || annullati) {
    ripartenze = Math.max(ripartenze, n || 0);
    mostraRipartito();
  }
  if (annullati) { salvaMie(); disegnaMie(); aggiornaBigliettoMostrato(); }
}

function mostraRipartito() {
  const avviso = $("avviso");
  if (avviso.querySelector(".testo")?.textContent === PAROLE_RIPARTITO) return;
  avviso.textContent = "";
  const p = document.createElement("p");
  p.className = "testo";
  p.textContent = PAROLE_RIPARTITO;
  const chiudi = document.createElement("button");
  chiudi.type = "button";
  chiudi.className = "secondario";
  chiudi.textContent = "Ho capito";
  chiudi.addEventListener("click", () => { avviso.textContent = ""; });
  avviso.append(p, chiudi);
}

// ---- the map ----

function disegnaMappa() {
  const mappa = $("mappa");
  for (const codice of ORDINE_MAPPA) {
    const s = settore(codice);
    if (!s) continue;
    let b = $("settore-" + codice);
    if (!b) {
      b = document.createElement("button");
      b.type = "button";
      b.id = "settore-" + codice;
      b.className = "settore";
      b.style.gridArea = "s" + codice;
      b.dataset.codice = codice;
      for (const parte of ["nome", "liberi", "prezzo"]) {
        const span = document.createElement("span");
        span.className = parte;
        b.appendChild(span);
      }
      b.addEventListener("click", () => {
        if (b.getAttribute("aria-disabled") === "true") return;
        scegli(codice);
        mostraPosti();
      });
      // The grid places each sector; the order of the nodes, map order, is the order of the keys.
      mappa.insertBefore(b, mappa.querySelector(".campo"));
    }
    const classe = classeDisponibilita(s);
    b.className = "settore " + classe;
    b.querySelector(".nome").textContent = s.nome;
    b.querySelector(".liberi").textContent = s.postiLiberi > 0 ? s.postiLiberi + " liberi" : "esaurito";
    b.querySelector(".prezzo").textContent = euro(s.prezzo) + " a posto";
    b.setAttribute("aria-pressed", s.codice === scelto ? "true" : "false");
    if (classe === "esaurito") b.setAttribute("aria-disabled", "true"); else b.removeAttribute("aria-disabled");
  }
}

// A sector chosen on the map: its seats into view when they are below the screen (on a phone,
// under the form).
function mostraPosti() {
  const sezione = $("sezionePosti");
  if (sezione.getBoundingClientRect().top > window.innerHeight * 0.6) sezione.scrollIntoView({block: "start"});
}

function disegnaElenco() {
  const elenco = $("settore");
  for (const s of settori) {
    let o = elenco.querySelector(`option[value="${s.codice}"]`);
    if (!o) {
      o = document.createElement("option");
      o.value = String(s.codice);
      elenco.appendChild(o);
    }
    const esaurito = s.postiLiberi <= 0;
    o.textContent = s.nome + (esaurito ? " (esaurito)" : "");
    o.disabled = esaurito && s.codice !== scelto;
  }
  elenco.value = scelto === null ? "" : String(scelto);
}

// ---- the chosen sector's rows and seats ----

function disegnaPosti(a) {
  const s = settore(scelto);
  const vista = $("vistaPosti");
  const scorrimento = vista.scrollLeft;
  vista.textContent = "";
  if (!s) {
    $("riassunto").textContent = "Scegli un settore sulla mappa per vederne file e posti.";
    return;
  }
  const file = s.liberiPerFila || [];
  const larghezza = Math.max(vista.clientWidth, 200);
  const margine = 30, campo = 22, cima = campo + 18, destra = 12;
  // Seats never under 12 px: a sector too wide for the screen is panned sideways.
  const passo = Math.max(PASSO_MINIMO, Math.min(18, Math.floor((larghezza - margine - destra) / s.postiFila)));
  const svg = document.createElementNS(SVG, "svg");
  const w = margine + passo * s.postiFila + destra, h = cima + passo * s.file + 2;
  svg.setAttribute("width", w);
  svg.setAttribute("height", h);
  svg.setAttribute("viewBox", `0 0 ${w} ${h}`);
  svg.setAttribute("role", "img");
  const miei = mieiPosti(s.codice);
  let etichetta = s.nome + ": " + s.file + " file da " + s.postiFila + " posti, " + s.postiLiberi +
    " liberi; la fila 1 è la più vicina al campo.";
  if (a && a.ok) etichetta += " Avrai " + doveSiede(a) + ".";
  for (const b of miei) etichetta += " Tuoi: " + doveSiede(b) + ".";
  svg.setAttribute("aria-label", etichetta);
  const elemento = (nome, attributi) => {
    const e = document.createElementNS(SVG, nome);
    for (const [k, v] of Object.entries(attributi)) e.setAttribute(k, v);
    svg.appendChild(e);
    return e;
  };
  const testo = (x, y, t, ancora, classe) => {
    elemento("text", {x, y, "text-anchor": ancora, class: classe || ""}).textContent = t;
  };
  // The field's side: the rows count from it.
  elemento("path", {d: `M${margine} 0h${passo * s.postiFila}v${campo - 4}h${-passo * s.postiFila}z`, class: "latoCampo"});
  testo(margine + 6, campo - 8, "lato del campo", "start", "testoCampo");
  for (let p = 1; p <= s.postiFila; p++) {
    if (p === 1 || p % 5 === 0) testo(margine + (p - 0.5) * passo, cima - 5, String(p), "middle");
  }
  for (let r = 0; r < s.file; r++) {
    const y = cima + r * passo;
    testo(margine - 6, y + passo / 2 + 4, String(r + 1), "end");
    const occupati = s.postiFila - (file[r] ?? s.postiFila);
    for (let p = 1; p <= s.postiFila; p++) {
      const x = margine + (p - 1) * passo + 1;
      let classe = p <= occupati ? "occupato" : "libero";
      if (miei.some(b => b.fila === r + 1 && p >= b.primo && p <= b.ultimo)) classe = "tuo";
      else if (a && a.ok && a.fila === r + 1 && p >= a.primo && p <= a.ultimo) classe = "anteprima";
      const q = elemento("rect", {x, y: y + 1, width: passo - 2, height: passo - 2, rx: 2, class: classe});
      q.dataset.fila = r + 1;
      q.dataset.posto = p;
      // More than colour: a dot on the seats a booking would get, a tick on the buyer's.
      const c = (passo - 2) / 2;
      if (classe === "anteprima") elemento("circle", {cx: x + c, cy: y + 1 + c, r: 2, class: "segno-anteprima"});
      if (classe === "tuo") {
        const k = (passo - 2) / 14;
        elemento("path", {d: `M${x + 3 * k} ${y + 1 + 7.2 * k}l${2.2 * k} ${2.2 * k} ${4 * k} ${-4.6 * k}`,
                          class: "segno-tuo"});
      }
    }
  }
  vista.appendChild(svg);
  vista.scrollLeft = scorrimento;
  $("riassunto").textContent = s.nome + ": " + s.file + " file da " + s.postiFila + " posti, " +
    (s.postiLiberi > 0 ? s.postiLiberi + " liberi" : "esaurito") + ". La fila 1 è la più vicina al campo.";
}

// The preview's seats into the panned view, when they are out of it.
function anteprimaInVista(a) {
  if (!a || !a.ok) return;
  const vista = $("vistaPosti");
  const q = vista.querySelector(`rect[data-fila="${a.fila}"][data-posto="${a.primo}"]`);
  const u = vista.querySelector(`rect[data-fila="${a.fila}"][data-posto="${a.ultimo}"]`);
  if (!q || !u) return;
  const v = vista.getBoundingClientRect(), r1 = q.getBoundingClientRect(), r2 = u.getBoundingClientRect();
  if (r1.left < v.left + 30 || r2.right > v.right) vista.scrollLeft += r1.left - v.left - 40;
}

// ---- the form ----

function aggiornaModulo() {
  const s = settore(scelto), n = postiScritti();
  const a = anteprima(s, n);
  $("dettagli").textContent = s ? (s.postiLiberi > 0 ? s.postiLiberi + " liberi" : "Esaurito") + ", " + s.file +
    " file da " + s.postiFila + " posti, " + euro(s.prezzo) + " a posto" : "";
  const riga = $("anteprima");
  riga.textContent = "";
  riga.className = "anteprima " + (a.ok ? "possibile" : a.vuoto || !s ? "" : "impossibile");
  if (a.ok) {
    riga.append("Avrai ");
    const forte = document.createElement("strong");
    forte.textContent = doveSiede(a);
    riga.append(forte, ", evidenziati qui sotto.");
  } else {
    riga.textContent = a.testo;
  }
  $("totale").textContent = a.ok ? euro(n * s.prezzo) : "—";
  // While booking is suspended the notice takes the preview's place: nothing that cannot be had.
  $("conAnteprima").classList.toggle("nascosta", guasto !== "");
  $("prenota").disabled = !a.ok || inCorso || guasto !== "";
  $("prenota").textContent = guasto ? "Prenotazioni sospese" : inCorso ? "Prenotazione in corso…" : "Prenota";
  $("posti").max = String(s ? s.postiFila : filaPiuLarga());
  // A refusal or failure shown for another situation is gone with it.
  const firma = JSON.stringify([s, n, guasto]);
  const box = $("esito").firstElementChild;
  if (box && box.classList.contains("biglietto") === false && firma !== firmaEsito) $("esito").textContent = "";
  disegnaPosti(a);
  anteprimaInVista(a);
  return a;
}

function disegna() {
  disegnaMappa();
  disegnaElenco();
  aggiornaModulo();
}

function scegli(codice) {
  const s = settore(Number(codice));
  if (!s || (s.postiLiberi <= 0 && s.codice !== scelto)) return;
  if (s.codice !== scelto) {
    scelto = s.codice;
    $("vistaPosti").scrollLeft = 0;
    const box = $("esito").firstElementChild;
    if (box && !box.classList.contains("biglietto")) $("esito").textContent = "";
  }
  disegna();
}

// ---- what the box office tells ----

function mostraGuasto(messaggio) {
  if (messaggio === guasto) return;  // the live region speaks once per change
  guasto = messaggio;
  const stato = $("stato");
  stato.textContent = "";
  if (messaggio) {
    const d = document.createElement("p");
    d.className = "errore";
    d.textContent = messaggio;
    stato.appendChild(d);
  }
  aggiornaModulo();
}

function nuoviSettori(j) {
  if (!Array.isArray(j.settori) || j.settori.length === 0) return;
  settori = j.settori;
  nuovaCorsa(j.corsa, j.ripartenze);
  disegna();
}

async function sonda() {
  if (flussoAperto) { setTimeout(sonda, SONDAGGIO); return; }
  try {
    const r = await fetch("/api/settori", {cache: "no-store"});
    const j = await r.json();
    if (r.ok) {
      nuoviSettori(j);
      mostraGuasto("");
    } else {
      mostraGuasto(j.messaggio || PAROLE_IRRAGGIUNGIBILE);
    }
  } catch (e) {
    mostraGuasto("Il botteghino non risponde: controlla la connessione e riprova tra poco");
  }
  setTimeout(sonda, SONDAGGIO);
}

function ascolta() {
  if (!window.EventSource) return;
  const flusso = new EventSource("/api/eventi");
  const leggi = e => { try { return JSON.parse(e.data); } catch { return {}; } };
  flusso.onopen = () => { flussoAperto = true; };
  flusso.onmessage = e => {
    const j = leggi(e);
    if (Array.isArray(j.settori)) { nuoviSettori(j); mostraGuasto(""); }
  };
  // The box office tells once that the booking server cannot be reached; its next sectors, once
  // it can again.
  flusso.addEventListener("errore", e => { mostraGuasto(leggi(e).messaggio || PAROLE_IRRAGGIUNGIBILE); });
  // A stream that the box office refuses is closed for good, and the polls go on alone; one that
  // breaks is reopened by the browser itself, and the polls fill in meanwhile.
  flusso.onerror = () => { flussoAperto = false; };
}

async function caricaEvento() {
  try {
    const r = await fetch("/api/evento", {cache: "no-store"});
    if (!r.ok) return;
    evento = await r.json();
  } catch { return; }
  const e = $("evento");
  e.textContent = rigaEvento(evento);
  e.hidden = e.textContent === "";
}

// ---- booking and the ticket ----

function riquadro(classe, ...contenuto) {
  const esito = $("esito");
  esito.textContent = "";
  const d = document.createElement(classe === "biglietto" ? "div" : "p");
  d.className = classe;
  d.append(...contenuto);
  esito.appendChild(d);
  esito.scrollIntoView({block: "nearest"});
  return d;
}

// Seat numbers as ranges: [1, 2, 5] -> "posti da 1 a 2 e posto 5".
function descriviPosti(numeri) {
  const parti = [];
  for (let i = 0; i < numeri.length;) {
    let j = i;
    while (j + 1 < numeri.length && numeri[j + 1] === numeri[j] + 1) j++;
    parti.push(intervallo(numeri[i], numeri[j]));
    i = j + 1;
  }
  return parti.join(" e ");
}

// When the booking differs from the preview: one sentence naming exactly the seats others took
// meanwhile in the previewed row, from the listing that came with the booking.
function sorpresa(previsto, b, s) {
  if (!previsto || !previsto.ok || (previsto.fila === b.fila && previsto.primo === b.primo)) return "";
  const dopo = settore(s.codice);
  const liberiDopo = dopo && dopo.liberiPerFila ? dopo.liberiPerFila[previsto.fila - 1] : undefined;
  const presi = [];
  if (liberiDopo !== undefined) {
    for (let p = previsto.primo; p <= s.postiFila - liberiDopo; p++) {
      if (!(b.fila === previsto.fila && p >= b.primo && p <= b.ultimo)) presi.push(p);
    }
  }
  const tuoi = "i tuoi posti sono in " + doveSiede(b) + ".";
  if (!presi.length) return "I posti prenotati non sono quelli mostrati prima: " + tuoi;
  return "Nel frattempo qualcuno ha preso la fila " + previsto.fila + ", " + descriviPosti(presi) + ": " + tuoi;
}

// The ticket of `b` in the box under the form, its heading focused when it is a new booking.
function mostraBiglietto(b, nota, nuovo) {
  const parti = [];
  const h = document.createElement("h2");
  h.id = "titoloBiglietto";
  h.tabIndex = -1;
  h.textContent = "Biglietto";
  parti.push(h);
  if (nota) {
    const p = document.createElement("p");
    p.className = "nota";
    p.textContent = nota;
    parti.push(p);
  }
  const ev = b.evento || evento;
  if (ev && (ev.nome || ev.quando)) {
    const p = document.createElement("p");
    p.className = "eventoBiglietto";
    p.textContent = rigaEvento(ev);
    parti.push(p);
  }
  if (b.messaggio) {
    const m = document.createElement("p");
    m.className = "messaggio";
    m.textContent = b.messaggio;
    parti.push(m);
  }
  const dl = document.createElement("dl");
  for (const [chiave, valore] of [["Settore", b.nome], ["Fila", String(b.fila)],
                                  ["Posti", b.primo === b.ultimo ? String(b.primo) : b.primo + "–" + b.ultimo],
                                  ["Importo", euro(b.importo)], ["Codice", b.codice]]) {
    const dt = document.createElement("dt"); dt.textContent = chiave;
    const dd = document.createElement("dd"); dd.textContent = valore;
    dd.dataset.campo = chiave.toLowerCase();
    dl.append(dt, dd);
  }
  parti.push(dl);
  const stato = document.createElement("p");
  stato.className = "statoBiglietto";
  parti.push(stato);
  if (b.qr) {
    const img = document.createElement("img");
    img.className = "qr";
    img.alt = "Codice QR del biglietto " + b.codice;
    img.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(b.qr);
    parti.push(img);
  }
  const stampa = document.createElement("button");
  stampa.type = "button";
  stampa.className = "secondario stampa";
  stampa.textContent = "Stampa il biglietto";
  stampa.addEventListener("click", () => window.print());
  parti.push(stampa);
  const d = riquadro("biglietto", ...parti);
  d.dataset.codice = b.codice;
  aggiornaBigliettoMostrato();
  if (nuovo) h.focus();
}

// The ticket on show follows its entry: void once the server restarted.
function aggiornaBigliettoMostrato() {
  const d = $("esito").querySelector(".biglietto");
  if (!d) return;
  const b = mie.find(m => m.codice === d.dataset.codice);
  const annullato = b && spento(b);
  d.classList.toggle("annullato", !!annullato);
  const testo = annullato ? STATI[b.stato] : "";
  d.querySelector(".statoBiglietto").textContent = testo && testo[0].toUpperCase() + testo.slice(1);
  d.querySelector(".qr")?.toggleAttribute("hidden", !!annullato);
  d.querySelector(".stampa").hidden = !!annullato;
}

async function prenota(e) {
  e.preventDefault();
  const s = settore(scelto), n = postiScritti();
  const previsto = anteprima(s, n);
  if (!previsto.ok || inCorso || guasto) return;
  inCorso = true;
  aggiornaModulo();
  try {
    const r = await fetch("/api/prenotazioni", {method: "POST", headers: {"Content-Type": "application/json"},
                                                body: JSON.stringify({settore: s.codice, posti: n})});
    const j = await r.json();
    inCorso = false;
    if (Array.isArray(j.settori) && j.settori.length) settori = j.settori;
    if (r.status === 201) {
      const b = {codice: j.codice || "", settore: s.codice, nome: s.nome, fila: j.fila, primo: j.primoPosto,
                 ultimo: j.ultimoPosto, importo: j.importo, corsa: j.corsa || corsa, evento: j.evento || evento,
                 stato: "valido"};
      if (b.codice) {
        mie.push(b);
        mie.splice(0, Math.max(0, mie.length - MASSIMO_MIE));
        salvaMie();
      }
      // The number is asked afresh: a preview next to the seats just booked would read as theirs.
      $("posti").value = "";
      disegna();
      disegnaMie();
      mostraBiglietto({...b, qr: j.qr, messaggio: j.messaggio}, sorpresa(previsto, b, s), true);
    } else {
      disegna();
      firmaEsito = JSON.stringify([settore(scelto), postiScritti(), guasto]);
      const titolo = document.createElement("strong");
      // The preview said it could be done: someone else took the seats meanwhile.
      titolo.textContent = r.status === 504 ? "Esito della prenotazione incerto"
        : r.status === 409 ? "Nel frattempo altri hanno prenotato quei posti" : "Prenotazione non riuscita";
      const parole = document.createElement("span");
      parole.className = "messaggio";
      parole.textContent = j.messaggio || "La prenotazione non è riuscita: riprova tra poco";
      riquadro(r.status === 409 ? "rifiuto" : "errore", titolo, parole);
    }
  } catch (err) {
    inCorso = false;
    aggiornaModulo();
    firmaEsito = JSON.stringify([settore(scelto), postiScritti(), guasto]);
    riquadro("errore", "Il botteghino non risponde: la prenotazione potrebbe non essere avvenuta, la mappa lo mostrerà");
  }
}

$("settore").addEventListener("change", e => { if (e.target.value) scegli(e.target.value); });
$("posti").addEventListener("input", aggiornaModulo);
$("modulo").addEventListener("submit", prenota);
let larghezzaVista = 0;
new ResizeObserver(() => {
  const w = $("vistaPosti").clientWidth;
  if (w !== larghezzaVista) { larghezzaVista = w; disegnaPosti(anteprima(settore(scelto), postiScritti())); }
}).observe($("sezionePosti"));
caricaMie();
disegnaMie();
caricaEvento();
verificaMie();
ascolta();
// The first poll waits a moment: an event stream that opens meanwhile makes it unnecessary.
setTimeout(sonda, 300);
