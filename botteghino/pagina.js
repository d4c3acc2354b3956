"use strict";
// Where each sector stands: the two ends, the corners, the two sides and the centre stand.
const DISPOSIZIONE = {
  7: {x: 232, y: 28, w: 236, h: 110},  1: {x: 232, y: 382, w: 236, h: 110},
  9: {x: 24, y: 28, w: 196, h: 110},   8: {x: 480, y: 28, w: 196, h: 110},
  3: {x: 24, y: 382, w: 196, h: 110},  2: {x: 480, y: 382, w: 196, h: 110},
  5: {x: 24, y: 150, w: 112, h: 220},  6: {x: 146, y: 200, w: 76, h: 120},
  4: {x: 480, y: 150, w: 196, h: 220},
};
const SVG = "http://www.w3.org/2000/svg";
let settori = [];
let scelto = 6;
const euro = n => "€ " + n.toLocaleString("it-IT");

function colore(s) {
  const capienza = s.file * s.postiFila;
  if (s.postiLiberi <= 0) return "#8d8d8d";
  const r = capienza > 0 ? s.postiLiberi / capienza : 1;
  return r > 0.5 ? "#2e7d32" : r > 0.15 ? "#c77c02" : "#c62828";
}

function testo(g, x, y, classe, contenuto) {
  const t = document.createElementNS(SVG, "text");
  t.setAttribute("x", x); t.setAttribute("y", y);
  if (classe) t.setAttribute("class", classe);
  t.textContent = contenuto;
  g.appendChild(t);
  return t;
}

function disegna() {
  const gruppo = document.getElementById("settori");
  for (const s of settori) {
    const d = DISPOSIZIONE[s.codice];
    if (!d) continue;
    let g = document.getElementById("settore-" + s.codice);
    if (!g) {
      g = document.createElementNS(SVG, "g");
      g.id = "settore-" + s.codice;
      g.setAttribute("class", "settore");
      g.setAttribute("tabindex", "0");
      g.setAttribute("role", "button");
      g.dataset.codice = s.codice;
      const r = document.createElementNS(SVG, "rect");
      r.setAttribute("x", d.x); r.setAttribute("y", d.y); r.setAttribute("width", d.w); r.setAttribute("height", d.h);
      r.setAttribute("rx", 10);
      g.appendChild(r);
      // Narrow stands take the name a word a line, and price and row size on lines of their own.
      const cx = d.x + d.w / 2, stretto = d.w < 130;
      const parole = stretto ? s.nome.split(" ") : [s.nome];
      const righe = parole.length + (stretto ? 3 : 2);
      let y = d.y + d.h / 2 - (righe - 1) * 8 + 4;
      for (const p of parole) { testo(g, cx, y, "nome", p); y += 16; }
      testo(g, cx, y + 2, "liberi", ""); y += 17;
      testo(g, cx, y, "prezzo", "");
      if (stretto) testo(g, cx, y + 16, "fila", "");
      g.addEventListener("click", () => scegli(s.codice));
      g.addEventListener("keydown", e => {
        if (e.key === "Enter" || e.key === " ") { e.preventDefault(); scegli(s.codice); }
      });
      gruppo.appendChild(g);
    }
    g.querySelector("rect").setAttribute("fill", colore(s));
    g.querySelector("text.liberi").textContent = s.postiLiberi > 0 ? s.postiLiberi + " liberi" : "esaurito";
    const fila = g.querySelector("text.fila");
    g.querySelector("text.prezzo").textContent = euro(s.prezzo) + (fila ? "" : " · " + s.postiFila + " per fila");
    if (fila) fila.textContent = s.postiFila + " per fila";
    g.setAttribute("aria-label", s.nome + ": " + s.postiLiberi + " posti liberi, " + s.prezzo + " euro a posto, " +
                   s.postiFila + " posti per fila");
    g.setAttribute("aria-pressed", s.codice === scelto ? "true" : "false");
    g.classList.toggle("scelto", s.codice === scelto);
  }
  const elenco = document.getElementById("settore");
  if (elenco.options.length !== settori.length) {
    elenco.textContent = "";
    for (const s of settori) {
      const o = document.createElement("option");
      o.value = s.codice;
      elenco.appendChild(o);
    }
  }
  settori.forEach((s, i) => { elenco.options[i].textContent = s.codice + " — " + s.nome + " (" + s.postiLiberi + " liberi)"; });
  elenco.value = String(scelto);
  aggiornaTotale();
}

function settoreScelto() { return settori.find(s => s.codice === scelto); }

function scegli(codice) {
  scelto = Number(codice);
  disegna();
}

function postiScritti() {
  const campo = document.getElementById("posti");
  return campo.value.trim() === "" ? null : Number(campo.value);
}

function aggiornaTotale() {
  const s = settoreScelto(), n = postiScritti();
  const dettagli = document.getElementById("dettagli");
  dettagli.textContent = s ? s.file + " file da " + s.postiFila + " posti, " + euro(s.prezzo) + " a posto" : "";
  document.getElementById("totale").textContent =
    s && Number.isInteger(n) && n >= 1 ? euro(n * s.prezzo) : "—";
}

function stato(messaggio) {
  const d = document.getElementById("stato");
  d.textContent = "";
  if (messaggio) {
    const e = document.createElement("div");
    e.className = "errore";
    e.style.margin = "16px 0 0";
    e.textContent = messaggio;
    d.appendChild(e);
  }
}

function mostra(j) {
  settori = j.settori;
  stato("");
  disegna();
}

async function aggiorna() {
  try {
    const r = await fetch("/api/settori", {cache: "no-store"});
    const j = await r.json();
    if (!r.ok) { stato("Il server delle prenotazioni non risponde: " + (j.errore || r.status)); return; }
    mostra(j);
  } catch (e) {
    stato("Il botteghino non risponde.");
  }
}

// The box office pushes the sectors at once and after every change; if the stream fails, the page
// asks every second instead.
let sondaggio = null;
function sonda() {
  if (sondaggio !== null) return;
  aggiorna();
  sondaggio = setInterval(aggiorna, 1000);
}

function ascolta() {
  if (!window.EventSource) { sonda(); return; }
  const flusso = new EventSource("/api/eventi");
  flusso.onmessage = e => mostra(JSON.parse(e.data));
  flusso.addEventListener("errore", e => {
    stato("Il server delle prenotazioni non risponde: " + JSON.parse(e.data).errore);
  });
  flusso.onerror = () => { flusso.close(); sonda(); };
}

function riquadro(classe, contenuto) {
  const esito = document.getElementById("esito");
  esito.textContent = "";
  const d = document.createElement("div");
  d.className = classe;
  if (typeof contenuto === "string") d.textContent = contenuto; else d.appendChild(contenuto);
  esito.appendChild(d);
}

function biglietto(j, nome) {
  const f = document.createDocumentFragment();
  const h = document.createElement("h3");
  h.textContent = "BIGLIETTO";
  f.appendChild(h);
  const dl = document.createElement("dl");
  const posti = j.primoPosto === j.ultimoPosto ? "n. " + j.primoPosto : "dal " + j.primoPosto + " al " + j.ultimoPosto;
  for (const [chiave, valore] of [["Settore", nome], ["Fila", String(j.fila)], ["Posti", posti], ["Importo", euro(j.importo)]]) {
    const dt = document.createElement("dt"); dt.textContent = chiave;
    const dd = document.createElement("dd"); dd.textContent = valore;
    dd.dataset.campo = chiave.toLowerCase();
    dl.appendChild(dt); dl.appendChild(dd);
  }
  f.appendChild(dl);
  return f;
}

async function prenota(e) {
  e.preventDefault();
  const bottone = document.getElementById("prenota");
  const campo = document.getElementById("posti");
  const n = postiScritti();
  const corpo = {settore: scelto, posti: n !== null && Number.isFinite(n) ? n : campo.value};
  const nome = (settoreScelto() || {}).nome || "";
  bottone.disabled = true;
  try {
    const r = await fetch("/api/prenotazioni", {method: "POST", headers: {"Content-Type": "application/json"},
                                                body: JSON.stringify(corpo)});
    const j = await r.json();
    if (r.status === 201) riquadro("biglietto", biglietto(j, nome));
    else if (r.status === 409) riquadro("rifiuto", j.testo);
    else if (r.status === 503) riquadro("errore", "Prenotazione non riuscita: " + j.errore);
    else riquadro("errore", j.errore || ("errore " + r.status));
    if (j.settori && j.settori.length) { settori = j.settori; disegna(); }
  } catch (err) {
    riquadro("errore", "Il botteghino non risponde.");
  } finally {
    bottone.disabled = false;
  }
}

document.getElementById("settore").addEventListener("change", e => scegli(e.target.value));
document.getElementById("posti").addEventListener("input", aggiornaTotale);
document.getElementById("modulo").addEventListener("submit", prenota);
ascolta();
