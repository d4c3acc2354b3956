// The box office page in a real headless Chromium (Debian's, found on PATH or in CHROMIUM), driven
// by Playwright, at a desktop size and a phone size, each against a server and a box office of its
// own: the map and its keys, a sector's rows and seats, the preview of the seats a booking gets and
// the ticket, bookings from the page and from terminal clients shown seat by seat, seats taken
// meanwhile, refusals in a buyer's words before and after the request with what would work
// instead, a sold-out sector, a stopped server, a restarted one that voids the tickets; the ticket
// with its code and QR code, checked against the box office, printed alone on one A4 page, and
// kept across reloads in "Le mie prenotazioni"; seats readable on a phone, their states told apart
// by more than colour; axe-core finds no violation in any of those states, and each is photographed.
//
//   node botteghino.test.mjs PROGRAMS_DIR SCREENSHOT.png [desktop|telefono]
// SCREENSHOT.png gets the desktop ticket; every state at both sizes (or at the one named) goes
// beside it as pagina-SIZE-STATE.png.
import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { dirname, join } from "node:path";
import { copyFileSync } from "node:fs";
import { chromium } from "playwright-core";
import AxeBuilder from "@axe-core/playwright";

const [cartella, fileSchermata, soloMisura] = process.argv.slice(2);
if (!cartella || !fileSchermata || (soloMisura && !["desktop", "telefono"].includes(soloMisura))) {
  console.log("uso: node botteghino.test.mjs CARTELLA_PROGRAMMI SCHERMATA.png [desktop|telefono]");
  process.exit(2);
}
const cartellaSchermate = dirname(fileSchermata);

// The whole run is bounded, whatever hangs.
setTimeout(() => { console.log("prova browser: tempo scaduto"); process.exit(1); }, 280000).unref();

const figli = [];
process.on("exit", () => { for (const f of figli) try { f.kill("SIGKILL"); } catch {} });

// Starts a program and resolves with it and the first match of `modello` in its output.
function avvia(programma, argomenti, modello) {
  return new Promise((risolvi, rifiuta) => {
    const p = spawn(`${cartella}/${programma}`, argomenti, { stdio: ["ignore", "pipe", "pipe"] });
    figli.push(p);
    const righe = createInterface({ input: p.stdout });
    const limite = setTimeout(() => rifiuta(new Error(`${programma} non si è avviato`)), 20000);
    righe.on("line", riga => {
      const m = riga.match(modello);
      if (m) { clearTimeout(limite); risolvi({ p, m }); }
    });
    p.on("exit", codice => rifiuta(new Error(`${programma} è terminato (${codice})`)));
  });
}

function trovaChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const nome of ["chromium", "chromium-browser"]) {
    try { return execFileSync("which", [nome]).toString().trim(); } catch {}
  }
  throw new Error("chromium non trovato (PATH o CHROMIUM)");
}

let superate = 0, fallite = 0;
async function prova(nome, corpo) {
  try {
    await corpo();
    superate++;
    console.log(`prova browser ${nome}: superata`);
  } catch (e) {
    fallite++;
    console.log(`prova browser ${nome}: fallita\n  ${String(e.stack || e).split("\n").slice(0, 6).join("\n  ")}`);
  }
}

function attendi(condizione, messaggio) {
  if (!condizione) throw new Error(messaggio);
}

function uguali(a, b, messaggio) {
  const ja = JSON.stringify(a), jb = JSON.stringify(b);
  if (ja !== jb) throw new Error(`${messaggio}: ${ja} invece di ${jb}`);
}

// A terminal client with a terminal of its own (script(1) gives it one), so that it names the
// seats of each booking: returns the blocks booked, {fila, primo, ultimo}.
function clientAlTerminale(porta, tipo, ingresso) {
  const comando = `${cartella}/client 127.0.0.1 ${porta} ${tipo}`;
  const uscita = execFileSync("script", ["-q", "-e", "-c", comando, "/dev/null"],
                              { input: ingresso, timeout: 30000 }).toString();
  const blocchi = [];
  for (const m of uscita.matchAll(/- INFO> Fila (\d+), (?:posti da (\d+) a (\d+)|posto (\d+)), importo \d+ euro/g)) {
    const primo = Number(m[2] ?? m[4]);
    blocchi.push({ fila: Number(m[1]), primo, ultimo: Number(m[3] ?? m[4]) });
  }
  return blocchi;
}

// WCAG contrast ratio of two CSS colours "rgb(r, g, b)".
function contrasto(c1, c2) {
  const lum = c => {
    const [r, g, b] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map(v => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [a, b] = [lum(c1), lum(c2)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

const browser = await chromium.launch({
  executablePath: trovaChromium(),
  headless: true,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});

const MISURE = [
  { nome: "desktop", viewport: { width: 1280, height: 800 }, telefono: false },
  { nome: "telefono", viewport: { width: 390, height: 844 }, telefono: true },
];

for (const misura of MISURE.filter(x => !soloMisura || x.nome === soloMisura)) {
  const m = misura.nome;
  let server = await avvia("server", ["0"], /pronto sulla porta (\d+)/);
  const portaServer = Number(server.m[1]);
  const EVENTO = "Roma - Lazio", QUANDO = "sabato 9 gennaio 2027, ore 20:45";
  const web = await avvia("botteghino", ["127.0.0.1", String(portaServer), "0", "--evento", EVENTO,
                                         "--data", "2027-01-09 20:45"], /(http:\/\/127\.0\.0\.1:\d+\/)/);
  const url = web.m[1];
  const api = async (percorso, corpo) => {
    const r = await fetch(url + percorso, corpo === undefined ? {} :
      { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(corpo) });
    return { stato: r.status, j: await r.json() };
  };
  // A ticket checked by the box office, once its kept listing is fresh.
  const verifica = async codice => { await new Promise(r => setTimeout(r, 300)); return api("api/biglietti/" + codice); };

  const contesto = await browser.newContext({ viewport: misura.viewport, isMobile: misura.telefono,
                                              hasTouch: misura.telefono, deviceScaleFactor: 1 });
  const pagina = await contesto.newPage();
  pagina.setDefaultTimeout(10000);
  const problemi = [];
  const richieste = [];
  pagina.on("request", r => richieste.push(new URL(r.url()).pathname));
  pagina.on("console", msg => { if (msg.type() === "error" && !/Failed to load resource|EventSource/.test(msg.text())) problemi.push(msg.text()); });
  pagina.on("pageerror", e => problemi.push(String(e)));
  await pagina.goto(url);

  // axe-core finds nothing in this state; its picture goes to pagina-SIZE-STATE.png, the whole
  // page or (intera false) the screen as the buyer sees it, notices fixed to it included.
  const stato = async (nome, intera = true) => {
    await pagina.waitForTimeout(350);  // the sectors' colour transition
    const r = await new AxeBuilder({ page: pagina }).analyze();
    await pagina.screenshot({ path: join(cartellaSchermate, `pagina-${m}-${nome}.png`), fullPage: intera });
    const v = r.violations.map(x => `${x.id}: ${x.nodes.slice(0, 3).map(n => n.target.join(" ")).join(", ")}`);
    attendi(v.length === 0, `axe (${nome}): ${v.join("; ")}`);
  };
  // The seats the sector view shows taken, as "fila.posto", sorted.
  const occupatiSullaVista = () => pagina.$$eval("#vistaPosti rect", q => q
    .filter(r => r.classList.contains("occupato") || r.classList.contains("tuo"))
    .map(r => `${r.dataset.fila}.${r.dataset.posto}`).sort());
  const classiSullaVista = classe => pagina.$$eval(`#vistaPosti rect.${classe}`, q => q
    .map(r => `${r.dataset.fila}.${r.dataset.posto}`).sort());
  const blocco = (fila, primo, ultimo) => {
    const v = [];
    for (let p = primo; p <= ultimo; p++) v.push(`${fila}.${p}`);
    return v.sort();
  };
  const anteprimaTesto = () => pagina.textContent("#anteprima");
  const bottoneAttivo = async () => !(await pagina.isDisabled("#prenota"));
  const scrivi = async n => { await pagina.fill("#posti", String(n)); };
  // Every seat booked in Tribuna d'Onore, by the page or by a terminal client, as the replies named them.
  const prenotati = [];
  // Tribuna d'Onore's free seats row by row, by those replies (the box office's listing may be a
  // second old).
  const fileOra = () => {
    const file = Array(20).fill(20);
    for (const b of prenotati) file[b.fila - 1] -= b.ultimo - b.primo + 1;
    return file;
  };
  const attendiVista = async () => {
    const atteso = prenotati.flatMap(b => blocco(b.fila, b.primo, b.ultimo)).sort();
    const fine = Date.now() + 10000;
    let visti = await occupatiSullaVista();
    while (JSON.stringify(visti) !== JSON.stringify(atteso) && Date.now() < fine) {
      await pagina.waitForTimeout(100);
      visti = await occupatiSullaVista();
    }
    uguali(visti, atteso, "posti occupati sulla vista");
  };
  const prenotaDallaPagina = async n => {
    await scrivi(n);
    const anteprima = await classiSullaVista("anteprima");
    attendi(await bottoneAttivo(), "the button is active for a possible request");
    const prima = await pagina.evaluate(() => document.querySelector(".biglietto")?.dataset.codice ?? "");
    await pagina.click("#prenota");
    await pagina.waitForFunction(p => { const b = document.querySelector(".biglietto"); return b && b.dataset.codice !== p; }, prima);
    const campo = async c => pagina.textContent(`.biglietto dd[data-campo=${c}]`);
    const [primo, ultimo] = (await campo("posti")).split("–").map(Number);
    const b = { fila: Number(await campo("fila")), primo, ultimo: ultimo ?? primo };
    prenotati.push(b);
    dallaPagina.push({ ...b, settore: Number(await pagina.inputValue("#settore")) });
    const codice = await campo("codice");
    codici.push(codice);
    return { b, anteprima, importo: await campo("importo"), codice };
  };
  // The tickets the page keeps, as "Le mie prenotazioni" lists them (newest first): code and state.
  const mieSullaPagina = () => pagina.$$eval("#mie li", l => l.map(e => ({ codice: e.dataset.codice, stato: e.className.replace("mia ", "") })));
  // The codes booked from this page, oldest first, and their seats.
  const codici = [], dallaPagina = [];

  await prova(`${m}: inizio, nove settori nell'ordine della mappa`, async () => {
    await pagina.waitForSelector("#settore-9 .liberi");
    const { j } = await api("api/settori");
    attendi(j.settori.length === 9, "nine sectors from the API");
    for (const s of j.settori) {
      attendi(await pagina.textContent(`#settore-${s.codice} .liberi`) === `${s.postiLiberi} liberi`, `sector ${s.codice}`);
      uguali(s.liberiPerFila, Array(s.file).fill(s.postiFila), `rows of sector ${s.codice}`);
    }
    attendi(await pagina.isDisabled("#prenota"), "nothing chosen: the button is disabled");
    // Tab order: the sectors left to right, top to bottom.
    await pagina.focus("#settore-9");
    const ordine = ["settore-9"];
    for (let i = 0; i < 8; i++) {
      await pagina.keyboard.press("Tab");
      ordine.push(await pagina.evaluate(() => document.activeElement.id));
    }
    uguali(ordine, [9, 7, 8, 5, 6, 4, 3, 1, 2].map(c => `settore-${c}`), "tab order");
    const posizioni = await pagina.$$eval("#mappa .settore", b => b.map(e => {
      const r = e.getBoundingClientRect();
      return { x: r.x, y: r.y };
    }));
    for (let i = 1; i < posizioni.length; i++) {
      const a = posizioni[i - 1], b = posizioni[i];
      attendi(b.y > a.y + 1 || (Math.abs(b.y - a.y) <= 1 && b.x > a.x), `map order at ${i}`);
    }
    await pagina.evaluate(() => document.activeElement.blur());
    await stato("inizio");
  });

  await prova(`${m}: misure da telefono e da desktop`, async () => {
    const misure = await pagina.evaluate(() => {
      const fuori = [];
      for (const e of document.querySelectorAll("button, select, input")) {
        const r = e.getBoundingClientRect();
        if (r.width < 44 || r.height < 44) fuori.push(`${e.id}: ${r.width}x${r.height}`);
      }
      const piccoli = [];
      for (const e of document.querySelectorAll("#mappa *, .legenda li, label, .dettagli, .anteprima, #vistaPosti text")) {
        const t = [...e.childNodes].some(n => n.nodeType === 3 && n.textContent.trim());
        if (t && parseFloat(getComputedStyle(e).fontSize) < 12) piccoli.push(e.className || e.tagName);
      }
      const h1 = document.querySelector("h1");
      const rangeTitolo = document.createRange();
      rangeTitolo.selectNodeContents(h1);
      const righeTitolo = new Set([...rangeTitolo.getClientRects()].map(r => Math.round(r.top))).size;
      // The select shows its longest option whole.
      const sel = document.querySelector("#settore");
      const cs = getComputedStyle(sel);
      const c = document.createElement("canvas").getContext("2d");
      c.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const testo = Math.max(...[...sel.options].map(o => c.measureText(o.textContent).width));
      const spazio = sel.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 20;
      return { fuori, piccoli, righeTitolo, testo, spazio, larga: document.documentElement.scrollWidth };
    });
    uguali(misure.fuori, [], "tap targets below 44x44");
    uguali(misure.piccoli, [], "text below 12 px");
    attendi(misure.righeTitolo === 1, `title on ${misure.righeTitolo} lines`);
    attendi(misure.testo <= misure.spazio, `the select cuts its text (${misure.testo} > ${misure.spazio})`);
    attendi(misure.larga <= misura.viewport.width, `page wider than the screen (${misure.larga})`);
  });

  await prova(`${m}: settore scelto, file e posti numerati da 1`, async () => {
    await pagina.click("#settore-6");
    attendi(await pagina.inputValue("#settore") === "6", "the list follows the map");
    attendi(await pagina.getAttribute("#settore-6", "aria-pressed") === "true", "chosen on the map");
    attendi(await pagina.locator("#vistaPosti rect").count() === 400, "20 rows of 20 seats");
    uguali(await pagina.$eval("#vistaPosti rect", r => [r.dataset.fila, r.dataset.posto]), ["1", "1"], "first seat");
    uguali(await occupatiSullaVista(), [], "all free");
    attendi((await pagina.textContent("#dettagli")).includes("20 file da 20 posti"), "rows and seats in the details");
    attendi(await pagina.isDisabled("#prenota"), "no number yet: disabled");
    // Choosing from the list moves the map, and back.
    await pagina.selectOption("#settore", "4");
    attendi(await pagina.getAttribute("#settore-4", "aria-pressed") === "true", "the map follows the list");
    attendi(await pagina.locator("#vistaPosti rect").count() === 2000, "50 rows of 40 seats");
    // From the keyboard: Enter and Space choose the focused sector.
    await pagina.focus("#settore-2");
    await pagina.keyboard.press("Enter");
    attendi(await pagina.inputValue("#settore") === "2", "Enter chooses");
    await pagina.focus("#settore-6");
    await pagina.keyboard.press(" ");
    attendi(await pagina.inputValue("#settore") === "6", "Space chooses");
    // The focus ring of the chosen sector: 3 px, 3:1 on the map, outside the selection ring.
    await pagina.focus("#settore-6");
    const anello = await pagina.evaluate(() => {
      const b = document.querySelector("#settore-6");
      b.blur();
      b.focus({ focusVisible: true });
      const cs = getComputedStyle(b);
      return { larghezza: parseFloat(cs.outlineWidth), stile: cs.outlineStyle, colore: cs.outlineColor,
               scarto: parseFloat(cs.outlineOffset), fondo: getComputedStyle(document.querySelector("#mappa")).backgroundColor,
               visibile: b.matches(":focus-visible") };
    });
    attendi(anello.visibile, "keyboard focus is visible");
    attendi(anello.stile !== "none" && anello.larghezza >= 3, `ring ${anello.larghezza}px ${anello.stile}`);
    attendi(anello.scarto > 0, "the ring stands outside the selection");
    attendi(contrasto(anello.colore, anello.fondo) >= 3, `ring contrast ${contrasto(anello.colore, anello.fondo)}`);
    await stato("settore");
  });

  await prova(`${m}: anteprima evidenziata e poi il biglietto, in vista`, async () => {
    await scrivi(4);
    attendi(await anteprimaTesto() === "Avrai fila 1, posti da 1 a 4, evidenziati qui sotto.", await anteprimaTesto());
    uguali(await classiSullaVista("anteprima"), blocco(1, 1, 4), "preview highlighted");
    attendi(await pagina.textContent("#totale") === "€ 800", "4 x 200");
    await stato("anteprima");
    const { b, anteprima, importo, codice } = await prenotaDallaPagina(4);
    uguali(b, { fila: 1, primo: 1, ultimo: 4 }, "ticket");
    uguali(blocco(b.fila, b.primo, b.ultimo), anteprima, "the preview matches the ticket");
    attendi(importo === "€ 800", "amount");
    attendi(await pagina.textContent(".biglietto .messaggio") === "Prenotati 4 posti in Tribuna d'Onore: fila 1, posti 1-4, € 800",
            await pagina.textContent(".biglietto .messaggio"));
    uguali(await classiSullaVista("tuo"), blocco(1, 1, 4), "the seats got, on the view");
    uguali(await classiSullaVista("anteprima"), [], "no preview beside them until a number is written again");
    // Focus on the ticket's heading, and the ticket in view.
    attendi(await pagina.evaluate(() => document.activeElement.id) === "titoloBiglietto", "focus on the ticket");
    const r = await pagina.$eval(".biglietto", e => { const q = e.getBoundingClientRect(); return { top: q.top, bottom: q.bottom }; });
    attendi(r.top >= 0 && r.top < misura.viewport.height - 200, `ticket out of view (${r.top}..${r.bottom})`);
    // The code as text and as QR code, the event, and the box office's check of it.
    attendi(/^[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){3}$/.test(codice), `code ${codice}`);
    attendi(await pagina.textContent(".biglietto .eventoBiglietto") === `${EVENTO} · ${QUANDO}`, "event on the ticket");
    attendi(await pagina.textContent("#evento") === `${EVENTO} · ${QUANDO}`, "event in the header");
    const qr = await pagina.$eval(".biglietto img.qr", i => ({ alt: i.alt, w: i.naturalWidth, src: i.src.slice(0, 40) }));
    attendi(qr.alt.includes(codice) && qr.w > 0 && qr.src.startsWith("data:image/svg+xml"), `QR ${JSON.stringify(qr)}`);
    const v = await verifica(codice);
    attendi(v.stato === 200 && v.j.valido === true, `check ${v.stato}`);
    uguali([v.j.settore, v.j.fila, v.j.primoPosto, v.j.ultimoPosto, v.j.importo], [6, 1, 1, 4, 800], "seats of the checked code");
    // One character changed: a code the box office never issued.
    const alfabeto = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    for (const i of [0, 6, 18]) {
      const cambiato = codice.slice(0, i) + alfabeto[(alfabeto.indexOf(codice[i]) + 7) % 32] + codice.slice(i + 1);
      const c = await api("api/biglietti/" + cambiato);
      attendi(c.stato === 404, `${cambiato}: ${c.stato}`);
    }
    uguali(await mieSullaPagina(), [{ codice, stato: "valido" }], "le mie prenotazioni");
    await attendiVista();
    await stato("biglietto");
    if (!misura.telefono) await pagina.screenshot({ path: fileSchermata });
    else await pagina.screenshot({ path: join(cartellaSchermate, "botteghino-telefono.png") });
  });

  await prova(`${m}: il biglietto stampato, solo, su una pagina A4`, async () => {
    await pagina.emulateMedia({ media: "print" });
    try {
    const visti = await pagina.evaluate(() => {
      const visibile = s => { const e = document.querySelector(s); return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden"; };
      return { biglietto: visibile(".biglietto"), qr: visibile(".biglietto img.qr"), codice: visibile(".biglietto dd[data-campo=codice]"),
               evento: visibile("#evento"), mappa: visibile("#mappa"), posti: visibile("#vistaPosti"), modulo: visibile("#modulo"),
               mie: visibile("#sezioneMie"), stampa: visibile(".biglietto .stampa") };
    });
    uguali(visti, { biglietto: true, qr: true, codice: true, evento: true, mappa: false, posti: false, modulo: false, mie: false, stampa: false },
           "what the printed page shows");
    await stato("stampa");
    const pdf = (await pagina.pdf({ format: "A4" })).toString("latin1");
    const pagine = (pdf.match(/\/Type\s*\/Page(?![s\w])/g) || []).length;
    attendi(pagine === 1, `${pagine} printed pages`);
    } finally {
      await pagina.emulateMedia({ media: "screen" });
    }
  });

  await prova(`${m}: prenotazioni dalla pagina e dal terminale, posto per posto`, async () => {
    // Row 1 has 16 free: 18 go to row 2, 3 to row 1 after the page's 4; a fixed client takes row 3.
    const presiDalTerminale = clientAlTerminale(portaServer, 0, "6 18\n6 3\n0\n");
    uguali(presiDalTerminale, [{ fila: 2, primo: 1, ultimo: 18 }, { fila: 1, primo: 5, ultimo: 7 }], "terminal blocks");
    prenotati.push(...presiDalTerminale);
    prenotati.push(...clientAlTerminale(portaServer, 1, ""));
    uguali(prenotati.at(-1), { fila: 3, primo: 1, ultimo: 20 }, "fixed client's block");
    await attendiVista();  // live, without a reload
    await scrivi(10);
    attendi(await anteprimaTesto() === "Avrai fila 1, posti da 8 a 17, evidenziati qui sotto.", await anteprimaTesto());
    const { b, anteprima } = await prenotaDallaPagina(10);
    uguali(blocco(b.fila, b.primo, b.ultimo), anteprima, "the preview matches the ticket");
    await prenotaDallaPagina(1);
    await attendiVista();
  });

  await prova(`${m}: posti presi da altri nel frattempo`, async () => {
    await scrivi(5);
    const anteprima = await classiSullaVista("anteprima");
    // Rows 1 and 2 have 2 seats left, row 3 none: row 4.
    uguali(anteprima, blocco(4, 1, 5), "preview in row 4");
    // Between the click and the booking a terminal client takes those very seats.
    let altri = [];
    await pagina.route("**/api/prenotazioni", async rotta => {
      altri = clientAlTerminale(portaServer, 0, "6 5\n0\n");
      await rotta.continue();
    });
    const { b } = await prenotaDallaPagina(5);
    await pagina.unroute("**/api/prenotazioni");
    uguali(altri, [{ fila: 4, primo: 1, ultimo: 5 }], "the other client got the preview's seats");
    prenotati.push(...altri);
    uguali(b, { fila: 4, primo: 6, ultimo: 10 }, "the ticket names what was booked");
    attendi(await pagina.textContent(".biglietto .nota") ===
            "Nel frattempo qualcuno ha preso la fila 4, posti da 1 a 5: i tuoi posti sono in fila 4, posti da 6 a 10.",
            await pagina.textContent(".biglietto .nota"));
    // The sentence comes first, right under the heading.
    attendi(await pagina.$eval(".biglietto h2 + *", e => e.className) === "nota", "the sentence comes first");
    await attendiVista();
    // Part of the preview taken: the sentence names exactly those seats. (Rows 1 and 2 still have
    // 2 seats, row 4 ten: a block of 3 goes to row 4 too.)
    await scrivi(4);
    uguali(await classiSullaVista("anteprima"), blocco(4, 11, 14), "preview in row 4");
    await pagina.route("**/api/prenotazioni", async rotta => {
      altri = clientAlTerminale(portaServer, 0, "6 3\n0\n");
      await rotta.continue();
    });
    const dopo = await prenotaDallaPagina(4);
    await pagina.unroute("**/api/prenotazioni");
    uguali(altri, [{ fila: 4, primo: 11, ultimo: 13 }], "the other client got three of the preview's seats");
    prenotati.push(...altri);
    uguali(dopo.b, { fila: 4, primo: 14, ultimo: 17 }, "the ticket names what was booked");
    attendi(await pagina.textContent(".biglietto .nota") ===
            "Nel frattempo qualcuno ha preso la fila 4, posti da 11 a 13: i tuoi posti sono in fila 4, posti da 14 a 17.",
            await pagina.textContent(".biglietto .nota"));
    await attendiVista();
    await stato("sorpresa");
  });

  await prova(`${m}: le parole di ogni rifiuto, prima della richiesta`, async () => {
    const casi = [
      [25, "In Tribuna d'Onore le file hanno 20 posti: scegli al massimo 20 posti vicini"],
      [0, "Scegli da 1 a 40 posti"],
      [41, "Scegli da 1 a 40 posti"],
      ["2.5", "Scegli da 1 a 40 posti"],
    ];
    for (const [n, parole] of casi) {
      await scrivi(n);
      attendi(await anteprimaTesto() === parole, `${n}: ${await anteprimaTesto()}`);
      attendi(!(await bottoneAttivo()), `${n}: the button is disabled`);
      attendi(await pagina.textContent("#totale") === "—", `${n}: no total`);
    }
  });

  await prova(`${m}: rifiuto del server dopo la richiesta, e il riquadro che se ne va`, async () => {
    await scrivi(20);
    attendi(await bottoneAttivo(), "a full row is free");
    // Meanwhile the terminal takes 11 seats of every full row: enough seats are left, but no row
    // holds 20.
    await pagina.route("**/api/prenotazioni", async rotta => {
      const intere = fileOra().filter(f => f === 20).length;
      prenotati.push(...clientAlTerminale(portaServer, 0, "6 11\n".repeat(intere) + "0\n"));
      await rotta.continue();
    });
    await pagina.click("#prenota");
    await pagina.waitForSelector("#esito .rifiuto");
    await pagina.unroute("**/api/prenotazioni");
    attendi(await pagina.textContent("#esito .rifiuto strong") === "Nel frattempo altri hanno prenotato quei posti",
            "the refusal says the seats were just taken");
    const massimo = Math.max(...fileOra());
    attendi(await pagina.textContent("#esito .rifiuto .messaggio") ===
            `In Tribuna d'Onore nessuna fila ha ora 20 posti vicini liberi: al massimo ${massimo}`,
            await pagina.textContent("#esito .rifiuto"));
    await attendiVista();
    await stato("rifiuto");
    // The page now says it before the request.
    attendi(await anteprimaTesto() === `In Tribuna d'Onore nessuna fila ha ora 20 posti vicini liberi: al massimo ${massimo}`,
            await anteprimaTesto());
    attendi(!(await bottoneAttivo()), "disabled: no row holds 20");
    await scrivi(1);
    attendi(await pagina.locator("#esito .rifiuto").count() === 0, "the refusal box clears when the request changes");
  });

  await prova(`${m}: restano pochi posti, poi esaurito`, async () => {
    const liberi = fileOra().reduce((a, b) => a + b, 0);
    prenotati.push(...clientAlTerminale(portaServer, 0, "6 1\n".repeat(liberi - 3) + "0\n"));
    await attendiVista();
    await scrivi(5);
    // With the widest block left in one row when the three are not side by side.
    const bloccoOra = Math.max(...fileOra());
    const resto = bloccoOra === 1 ? ", nessuno accanto a un altro" : bloccoOra < 3 ? `, al massimo ${bloccoOra} vicini in una fila` : "";
    attendi(await anteprimaTesto() === "Restano solo 3 posti in Tribuna d'Onore" + resto, await anteprimaTesto());
    attendi(!(await bottoneAttivo()), "disabled: too few left");
    prenotati.push(...clientAlTerminale(portaServer, 0, "6 1\n6 1\n6 1\n0\n"));
    await attendiVista();
    await pagina.waitForFunction(() => document.querySelector("#settore-6 .liberi").textContent === "esaurito");
    attendi(await anteprimaTesto() === "Tribuna d'Onore è esaurita", await anteprimaTesto());
    attendi(!(await bottoneAttivo()), "disabled: sold out");
    attendi(await pagina.getAttribute("#settore-6", "aria-disabled") === "true", "sold out on the map");
    await stato("esaurito");
    // Another sector chosen, the sold-out one cannot be chosen again.
    await pagina.click("#settore-1");
    await pagina.click("#settore-6", { force: true });
    attendi(await pagina.inputValue("#settore") === "1", "the sold-out sector was not chosen");
    attendi(await pagina.$eval('#settore option[value="6"]', o => o.disabled && o.textContent.includes("esaurito")),
            "the list says esaurito and refuses it");
    // The API's words for the same refusals.
    const parole = [
      [{ settore: 6, posti: 1 }, 409, "Tribuna d'Onore è esaurita"],
      [{ settore: 1, posti: 31 }, 409, "In Curva Sud le file hanno 30 posti: scegli al massimo 30 posti vicini"],
      [{ settore: 1, posti: 0 }, 400, "Scegli da 1 a 40 posti"],
    ];
    for (const [corpo, codice, messaggio] of parole) {
      const r = await api("api/prenotazioni", corpo);
      attendi(r.stato === codice && r.j.messaggio === messaggio, `${JSON.stringify(corpo)}: ${r.stato} ${r.j.messaggio}`);
    }
    // A sector sold out under the buyer's eyes, at a price others share: the page and the box
    // office name the sectors that can still take the request.
    await pagina.click("#settore-2");
    await scrivi(4);
    clientAlTerminale(portaServer, 0, "2 30\n".repeat(30) + "0\n");
    const altrove = "Distinti Sud sono esauriti. Allo stesso prezzo Distinti Ovest, Distinti Est e Distinti Nord hanno 4 posti vicini liberi";
    await pagina.waitForFunction(p => document.querySelector("#anteprima").textContent === p, altrove);
    const daApi = await api("api/prenotazioni", { settore: 2, posti: 4 });
    attendi(daApi.stato === 409 && daApi.j.messaggio === altrove, `${daApi.stato} ${daApi.j.messaggio}`);
    uguali(daApi.j.stessoPrezzo, [3, 8, 9], "the sectors at the same price");
    await pagina.click("#settore-1");
  });

  await prova(`${m}: una ricarica tiene le mie prenotazioni, ciascuna verificata`, async () => {
    // Tribuna d'Onore is sold out now: two seats in Curva Sud too, to see the buyer's own seats.
    await pagina.click("#settore-1");
    await prenotaDallaPagina(2);
    prenotati.pop();  // not Tribuna d'Onore's
    await pagina.reload();
    await pagina.waitForSelector("#settore-6 .liberi");
    const attese = codici.map(codice => ({ codice, stato: "valido" })).reverse();
    await pagina.waitForFunction(n => document.querySelectorAll("#mie li.valido").length === n, codici.length);
    uguali(await mieSullaPagina(), attese, "le mie prenotazioni after a reload");
    // The buyer's seats, drawn from the kept tickets, in the sector that holds them.
    const miei = c => dallaPagina.filter(b => b.settore === c).flatMap(b => blocco(b.fila, b.primo, b.ultimo)).sort();
    await pagina.selectOption("#settore", "1");
    uguali(await classiSullaVista("tuo"), miei(1), "the buyer's seats in Curva Sud");
    await pagina.selectOption("#settore", "3");
    uguali(await classiSullaVista("tuo"), [], "none of them in Distinti Ovest");
    await pagina.selectOption("#settore", "1");
    uguali(await mieSullaPagina(), attese, "le mie prenotazioni after a change of sector");
    // A kept ticket shown again, and its check.
    await pagina.click(`#mie li[data-codice="${codici[0]}"] button`);
    attendi(await pagina.textContent(".biglietto dd[data-campo=codice]") === codici[0], "the ticket shown from the list");
    await pagina.evaluate(() => document.activeElement.blur());
    await stato("mie");
  });

  await prova(`${m}: server fermo, detto una volta accanto al bottone, e poi di nuovo in linea`, async () => {
    await scrivi(2);
    attendi(await bottoneAttivo(), "Curva Sud is open");
    await pagina.locator("#prenota").scrollIntoViewIfNeeded();
    const posto = () => pagina.evaluate(() => {
      const r = e => { const q = document.querySelector(e).getBoundingClientRect(); return { top: q.top, bottom: q.bottom, left: q.left }; };
      return { bottone: r("#prenota"), stato: r("#stato"), esito: r("#esito"), posti: r("#sezionePosti"),
               anteprima: getComputedStyle(document.querySelector("#conAnteprima")).visibility };
    });
    const prima = await posto();
    // A second page open meanwhile, on the kept tickets too.
    const altra = await contesto.newPage();
    await altra.goto(url);
    await altra.waitForFunction(n => document.querySelectorAll("#mie li.valido").length === n, codici.length);
    await pagina.evaluate(() => {
      window.annunci = [];
      new MutationObserver(() => window.annunci.push(document.querySelector("#stato").textContent))
        .observe(document.querySelector("#stato"), { childList: true, subtree: true, characterData: true });
    });
    server.p.kill("SIGKILL");
    const parole = "Il botteghino non riesce a raggiungere il server delle prenotazioni: riprova tra poco";
    await pagina.waitForFunction(p => document.querySelector("#stato").textContent === p, parole, { timeout: 15000 });
    attendi(!(await bottoneAttivo()), "disabled while the server is down");
    // Beside the button, where the preview and the total were; nothing else moved.
    const dopo = await posto();
    uguali([dopo.bottone, dopo.esito, dopo.posti], [prima.bottone, prima.esito, prima.posti], "the layout shifted");
    attendi(dopo.anteprima === "hidden" && prima.anteprima === "visible", "the preview and total hidden while suspended");
    attendi(dopo.stato.bottom <= dopo.bottone.top + 1 && dopo.bottone.top - dopo.stato.bottom < 40,
            `the notice is not beside the button (${JSON.stringify(dopo)})`);
    attendi(dopo.stato.top >= 0 && dopo.bottone.bottom <= misura.viewport.height, "the notice and the button on screen");
    await pagina.waitForTimeout(4000);
    const annunci = await pagina.evaluate(() => window.annunci);
    uguali([...new Set(annunci)], [parole], "what the live region said");
    attendi(annunci.length <= 2, `the live region changed ${annunci.length} times`);
    await stato("server-fermo");
    server = await avvia("server", [String(portaServer)], /pronto sulla porta (\d+)/);
    await pagina.waitForFunction(() => document.querySelector("#stato").textContent === "", null, { timeout: 15000 });
    await pagina.waitForFunction(() => document.querySelector("#settore-6 .liberi").textContent === "400 liberi");
    attendi(await bottoneAttivo(), "the button is back");
    // A restart, told: the tickets of the earlier run void on the page, in the list and at the box office.
    await pagina.waitForFunction(p => document.querySelector("#avviso .testo")?.textContent === p,
                                 "Il server delle prenotazioni è ripartito: i biglietti emessi prima non valgono più");
    uguali(await mieSullaPagina(), codici.map(codice => ({ codice, stato: "annullato" })).reverse(), "the list voided");
    attendi(await pagina.$eval(".biglietto", e => e.classList.contains("annullato")), "the ticket on show voided");
    attendi(!(await pagina.isVisible(".biglietto img.qr")), "no QR code on a void ticket");
    for (const codice of codici) {
      const v = await verifica(codice);
      attendi(v.stato === 410 && v.j.messaggio === "Il server delle prenotazioni è ripartito: i biglietti emessi prima non valgono più",
              `${codice}: ${v.stato}`);
    }
    // No seat drawn as the buyer's: a new preview of 3 shows 3.
    await pagina.selectOption("#settore", "6");
    await scrivi(3);
    uguali(await classiSullaVista("tuo"), [], "no seats of a void ticket");
    uguali(await classiSullaVista("anteprima"), blocco(1, 1, 3), "the whole preview");
    await stato("ripartito", false);
    // Every open page is told, and one opened later lists the tickets void.
    await altra.waitForFunction(p => document.querySelector("#avviso .testo")?.textContent === p,
                                "Il server delle prenotazioni è ripartito: i biglietti emessi prima non valgono più");
    await altra.close();
    const dopoRipartenza = await contesto.newPage();
    await dopoRipartenza.goto(url);
    await dopoRipartenza.waitForFunction(n => document.querySelectorAll("#mie li.annullato").length === n, codici.length);
    await dopoRipartenza.close();
    await pagina.click("#avviso button");
    attendi(await pagina.locator("#avviso .testo").count() === 0, "the notice dismissed");
  });

  await prova(`${m}: i posti di un settore grande, leggibili, e gli stati distinti non solo dal colore`, async () => {
    await pagina.evaluate(() => window.scrollTo(0, 0));
    await pagina.click("#settore-4");
    await pagina.waitForTimeout(300);
    const v = await pagina.evaluate(() => {
      const vista = document.querySelector("#vistaPosti"), svg = vista.querySelector("svg");
      const seggiola = vista.querySelector("rect[data-fila]").getBoundingClientRect();
      const larghezza = Number(svg.getAttribute("width"));
      const tagliate = [...svg.querySelectorAll("text")].filter(t => { const b = t.getBBox(); return b.x < 0 || b.x + b.width > larghezza; })
        .map(t => t.textContent);
      return { seggiola: [seggiola.width, seggiola.height], cima: document.querySelector("#sezionePosti").getBoundingClientRect().top,
               posti: vista.querySelectorAll("rect[data-fila]").length, tagliate,
               campo: [...svg.querySelectorAll("text")].some(t => t.textContent === "lato del campo") && !!svg.querySelector(".latoCampo"),
               scorre: vista.scrollWidth > vista.clientWidth };
    });
    attendi(v.posti === 2000, `${v.posti} seats`);
    attendi(v.seggiola[0] >= 12 && v.seggiola[1] >= 12, `seats ${v.seggiola}`);
    attendi(v.cima > -2 && v.cima < misura.viewport.height / 2, `the seats are not in view (${v.cima})`);
    uguali(v.tagliate, [], "labels cut");
    attendi(v.campo, "the field's side is marked");
    if (misura.telefono) attendi(v.scorre, "the phone pans a row of 40 seats");
    // The four states side by side: fills 3:1, or a mark 3:1 against both.
    const colori = await pagina.evaluate(() => {
      const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
      document.querySelector("#vistaPosti").appendChild(svg);
      const leggi = (tag, classe, prop) => {
        const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
        e.setAttribute("class", classe);
        svg.appendChild(e);
        return getComputedStyle(e)[prop];
      };
      const r = {};
      for (const c of ["libero", "occupato", "anteprima", "tuo"]) r[c] = { fondo: leggi("rect", c, "fill"), segni: [] };
      r.anteprima.segni.push(leggi("circle", "segno-anteprima", "fill"));
      r.tuo.segni.push(leggi("path", "segno-tuo", "stroke"));
      svg.remove();
      return r;
    });
    const stati = Object.keys(colori);
    for (let i = 0; i < stati.length; i++) {
      for (let k = i + 1; k < stati.length; k++) {
        const a = colori[stati[i]], b = colori[stati[k]];
        const fondi = contrasto(a.fondo, b.fondo);
        const segno = [...a.segni, ...b.segni].some(c => contrasto(c, a.fondo) >= 3 && contrasto(c, b.fondo) >= 3);
        attendi(fondi >= 3 || segno, `${stati[i]}/${stati[k]}: ${fondi.toFixed(2)}:1 and no mark`);
      }
    }
    // The marks are drawn on the seats themselves.
    await scrivi(3);
    const segni = await pagina.evaluate(() => [document.querySelectorAll("#vistaPosti rect.anteprima").length,
                                                 document.querySelectorAll("#vistaPosti .segno-anteprima").length]);
    uguali(segni, [3, 3], "a mark on each previewed seat");
    await stato("tevere");
  });

  await prova(`${m}: nessun errore nella console, nessuna violazione della CSP; flusso o sondaggio`, async () => {
    uguali(problemi, [], "console errors");
    attendi(richieste.includes("/api/eventi"), "the page asked for the event stream");
    // Where the box office streams its events, the page asks for nothing else to follow the counts.
    const flusso = await fetch(url + "api/eventi").then(r => { const ok = r.ok; r.body?.cancel(); return ok; });
    if (flusso) attendi(!richieste.includes("/api/settori"), "no polling beside a working stream");
    else attendi(richieste.includes("/api/settori"), "polling without a stream");
  });

  await contesto.close();
  server.p.kill("SIGKILL");
  web.p.kill("SIGKILL");
}

await browser.close();
console.log(`prove browser: ${superate} superate, ${fallite} fallite`);
process.exit(fallite === 0 ? 0 : 1);
