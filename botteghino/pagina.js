"use strict";
// The box office page: the stadium's nine sectors, the rows and seats of the chosen one, the seats
// a booking would get now, and the booking itself. Counts come live from /api/eventi, which also
// tells when the booking server cannot be reached; while that stream is not open, from
// /api/settori polled every second.

// The sectors in the order the map shows them, left to right and top to bottom: the order of the
// keyboard too.
const ORDINE_MAPPA = [9, 7, 8, 5, 6, 4, 3, 1, 2];
const SVG = "http://www.w3.org/2000/svg";
const SONDAGGIO = 1000;  // ms between polls while the event stream is not open

let settori = [];          // as the box office last showed them
let scelto = null;         // the chosen sector's code
let presi = null;          // the seats of the last booking: {codice, fila, primo, ultimo}
let inCorso = false;       // a booking request is out
let guasto = "";           // why the booking server cannot be reached now, or ""
let flussoAperto = false;  // the event stream is delivering
let firmaEsito = "";       // the situation a refusal or failure box was shown for

const $ = id => document.getElementById(id);
const euro = n => "€ " + n.toLocaleString("it-IT");
const posti = n => n === 1 ? "1 posto" : n + " posti";
const settore = codice => settori.find(s => s.codice === codice);
const filaPiuLarga = () => settori.reduce((m, s) => Math.max(m, s.postiFila), 0) || 40;
const esauritoIl = nome => nome.startsWith("Distinti") ? nome + " sono esauriti" : nome + " è esaurita";
const intervallo = (primo, ultimo) => primo === ultimo ? "posto " + primo : "posti da " + primo + " a " + ultimo;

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

// What the server's rule would give now for n seats in s: the first row with n free seats, its
// first free seats (taken seats run from each row's first). Or why no request can succeed.
function anteprima(s, n) {
  const massimo = filaPiuLarga();
  if (!s) return {ok: false, testo: "Scegli un settore sulla mappa o nell'elenco."};
  if (s.postiLiberi <= 0) return {ok: false, testo: esauritoIl(s.nome), esaurito: true};
  if (n === null) return {ok: false, vuoto: true, testo: "Quanti posti vicini? In " + s.nome + " da 1 a " +
                          Math.min(s.postiFila, s.postiLiberi) + "."};
  if (!Number.isInteger(n) || n < 1 || n > massimo) return {ok: false, testo: "Scegli da 1 a " + massimo + " posti"};
  if (n > s.postiFila) {
    return {ok: false, testo: "In " + s.nome + " le file hanno " + s.postiFila + " posti: scegli al massimo " +
            s.postiFila + " posti vicini"};
  }
  if (n > s.postiLiberi) {
    return {ok: false, testo: (s.postiLiberi === 1 ? "Resta solo " : "Restano solo ") + posti(s.postiLiberi) +
            " in " + s.nome};
  }
  const file = s.liberiPerFila || [];
  for (let r = 0; r < file.length; r++) {
    if (file[r] >= n) {
      const primo = s.postiFila - file[r] + 1;
      return {ok: true, fila: r + 1, primo, ultimo: primo + n - 1};
    }
  }
  const meglio = file.reduce((m, f) => Math.max(m, f), 0);
  return {ok: false, testo: "In " + s.nome + " nessuna fila ha ora " + n + " posti vicini liberi: al massimo " + meglio};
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
      b.addEventListener("click", () => { if (b.getAttribute("aria-disabled") !== "true") scegli(codice); });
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
  vista.textContent = "";
  if (!s) {
    $("riassunto").textContent = "Scegli un settore sulla mappa per vederne file e posti.";
    return;
  }
  const file = s.liberiPerFila || [];
  const larghezza = Math.max(vista.clientWidth, 200);
  const margine = 30, cima = 18;
  const passo = Math.max(6, Math.min(18, Math.floor((larghezza - margine - 2) / s.postiFila)));
  const altezzaFila = Math.max(passo, 9);
  const ogniEtichetta = altezzaFila >= 14 ? 1 : 5;
  const svg = document.createElementNS(SVG, "svg");
  const w = margine + passo * s.postiFila + 2, h = cima + altezzaFila * s.file + 2;
  svg.setAttribute("width", w);
  svg.setAttribute("height", h);
  svg.setAttribute("viewBox", `0 0 ${w} ${h}`);
  svg.setAttribute("role", "img");
  const mio = presi && presi.codice === s.codice ? presi : null;
  let etichetta = s.nome + ": " + s.file + " file da " + s.postiFila + " posti, " + s.postiLiberi + " liberi.";
  if (a && a.ok) etichetta += " Avrai fila " + a.fila + ", " + intervallo(a.primo, a.ultimo) + ".";
  if (mio) etichetta += " Prenotati ora: fila " + mio.fila + ", " + intervallo(mio.primo, mio.ultimo) + ".";
  svg.setAttribute("aria-label", etichetta);
  const testo = (x, y, t, ancora) => {
    const e = document.createElementNS(SVG, "text");
    e.setAttribute("x", x); e.setAttribute("y", y);
    e.setAttribute("text-anchor", ancora);
    e.textContent = t;
    svg.appendChild(e);
  };
  for (let p = 1; p <= s.postiFila; p++) {
    if (p === 1 || p % 5 === 0) testo(margine + (p - 0.5) * passo, 12, String(p), "middle");
  }
  for (let r = 0; r < s.file; r++) {
    const y = cima + r * altezzaFila;
    if (r === 0 || (r + 1) % ogniEtichetta === 0) testo(margine - 6, y + altezzaFila / 2 + 4, String(r + 1), "end");
    const occupati = s.postiFila - (file[r] ?? s.postiFila);
    for (let p = 1; p <= s.postiFila; p++) {
      const q = document.createElementNS(SVG, "rect");
      q.setAttribute("x", margine + (p - 1) * passo + 1);
      q.setAttribute("y", y + 1);
      q.setAttribute("width", passo - 2);
      q.setAttribute("height", altezzaFila - 2);
      q.setAttribute("rx", 2);
      let classe = p <= occupati ? "occupato" : "libero";
      if (mio && mio.fila === r + 1 && p >= mio.primo && p <= mio.ultimo) classe = "tuo";
      else if (a && a.ok && a.fila === r + 1 && p >= a.primo && p <= a.ultimo) classe = "anteprima";
      q.setAttribute("class", classe);
      q.dataset.fila = r + 1;
      q.dataset.posto = p;
      svg.appendChild(q);
    }
  }
  vista.appendChild(svg);
  $("riassunto").textContent = s.nome + ": " + s.file + " file da " + s.postiFila + " posti, " +
    (s.postiLiberi > 0 ? s.postiLiberi + " liberi" : "esaurito") + ".";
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
    forte.textContent = "fila " + a.fila + ", " + intervallo(a.primo, a.ultimo);
    riga.append(forte, ", evidenziati qui sotto.");
  } else {
    riga.textContent = a.testo;
  }
  $("totale").textContent = a.ok ? euro(n * s.prezzo) : "—";
  $("prenota").disabled = !a.ok || inCorso || guasto !== "";
  $("prenota").textContent = guasto ? "Prenotazioni sospese" : inCorso ? "Prenotazione in corso…" : "Prenota";
  $("posti").max = String(s ? s.postiFila : filaPiuLarga());
  // A refusal or failure shown for another situation is gone with it.
  const firma = JSON.stringify([s, n, guasto]);
  const box = $("esito").firstElementChild;
  if (box && box.classList.contains("biglietto") === false && firma !== firmaEsito) $("esito").textContent = "";
  disegnaPosti(a);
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
    const box = $("esito").firstElementChild;
    if (box && box.classList.contains("biglietto")) $("esito").textContent = "";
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

function nuoviSettori(lista) {
  if (!Array.isArray(lista) || lista.length === 0) return;
  settori = lista;
  disegna();
}

async function sonda() {
  if (flussoAperto) { setTimeout(sonda, SONDAGGIO); return; }
  try {
    const r = await fetch("/api/settori", {cache: "no-store"});
    const j = await r.json();
    if (r.ok) {
      nuoviSettori(j.settori);
      mostraGuasto("");
    } else {
      mostraGuasto(j.messaggio || "Il botteghino non riesce a raggiungere il server delle prenotazioni: riprova tra poco");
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
    if (Array.isArray(j.settori)) { nuoviSettori(j.settori); mostraGuasto(""); }
  };
  // The box office tells once that the booking server cannot be reached; its next sectors, once
  // it can again.
  flusso.addEventListener("errore", e => {
    mostraGuasto(leggi(e).messaggio || "Il botteghino non riesce a raggiungere il server delle prenotazioni: riprova tra poco");
  });
  // A stream that the box office refuses is closed for good, and the polls go on alone; one that
  // breaks is reopened by the browser itself, and the polls fill in meanwhile.
  flusso.onerror = () => { flussoAperto = false; };
}

// ---- booking ----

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

function biglietto(j, nome, previsto) {
  const parti = [];
  const h = document.createElement("h3");
  h.textContent = "Biglietto";
  parti.push(h);
  if (j.messaggio) {
    const m = document.createElement("p");
    m.className = "messaggio";
    m.textContent = j.messaggio;
    parti.push(m);
  }
  const dl = document.createElement("dl");
  for (const [chiave, valore] of [["Settore", nome], ["Fila", String(j.fila)],
                                  ["Posti", j.primoPosto === j.ultimoPosto ? String(j.primoPosto)
                                                                            : j.primoPosto + "–" + j.ultimoPosto],
                                  ["Importo", euro(j.importo)]]) {
    const dt = document.createElement("dt"); dt.textContent = chiave;
    const dd = document.createElement("dd"); dd.textContent = valore;
    dd.dataset.campo = chiave.toLowerCase();
    dl.append(dt, dd);
  }
  parti.push(dl);
  if (previsto && previsto.ok && (previsto.fila !== j.fila || previsto.primo !== j.primoPosto)) {
    const nota = document.createElement("p");
    nota.className = "nota";
    nota.textContent = "Nel frattempo qualcuno ha preso la fila " + previsto.fila + ", " +
      intervallo(previsto.primo, previsto.ultimo) + ": i tuoi posti sono in fila " + j.fila + ", " +
      intervallo(j.primoPosto, j.ultimoPosto) + ".";
    parti.push(nota);
  }
  return parti;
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
      presi = {codice: s.codice, fila: j.fila, primo: j.primoPosto, ultimo: j.ultimoPosto};
      // The number is asked afresh: a preview next to the seats just booked would read as theirs.
      $("posti").value = "";
      disegna();
      riquadro("biglietto", ...biglietto(j, s.nome, previsto));
    } else {
      disegna();
      firmaEsito = JSON.stringify([settore(scelto), postiScritti(), guasto]);
      const titolo = document.createElement("strong");
      titolo.textContent = r.status === 504 ? "Esito della prenotazione incerto" : "Prenotazione non riuscita";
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
ascolta();
// The first poll waits a moment: an event stream that opens meanwhile makes it unnecessary.
setTimeout(sonda, 300);
