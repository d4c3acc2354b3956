// The box office page in a real headless Chromium (Debian's, found on PATH or in CHROMIUM), driven
// by Playwright: the map shows the server's counts, a sector is chosen by click and by keyboard, a
// booking shows its ticket and changes the map, a terminal client's booking appears without a
// reload, bad input and refusals show their messages, a stopped server is reported.
//
//   node botteghino.test.mjs PROGRAMS_DIR SCREENSHOT.png
import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const [cartella, fileSchermata] = process.argv.slice(2);
if (!cartella || !fileSchermata) {
  console.log("uso: node botteghino.test.mjs CARTELLA_PROGRAMMI SCHERMATA.png");
  process.exit(2);
}

// The whole run is bounded, whatever hangs.
setTimeout(() => { console.log("prova browser: tempo scaduto"); process.exit(1); }, 150000).unref();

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

const server = await avvia("server", ["0"], /pronto sulla porta (\d+)/);
const portaServer = Number(server.m[1]);
const web = await avvia("botteghino", ["127.0.0.1", String(portaServer), "0"], /(http:\/\/127\.0\.0\.1:\d+\/)/);
const url = web.m[1];

const browser = await chromium.launch({
  executablePath: trovaChromium(),
  headless: true,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const pagina = await browser.newPage({ viewport: { width: 1280, height: 860 } });
pagina.setDefaultTimeout(10000);
// What the CSP refused, and what the page asked for, for the checks at the end.
const violazioni = [];
pagina.on("console", m => { if (m.text().includes("Content Security Policy")) violazioni.push(m.text()); });
const richieste = [];
pagina.on("request", r => richieste.push(new URL(r.url()).pathname));
await pagina.goto(url);

const liberiSullaMappa = codice => pagina.textContent(`#settore-${codice} text.liberi`);
const settoriApi = async () => (await (await fetch(url + "api/settori")).json()).settori;

await prova("mappa con i nove settori del server", async () => {
  await pagina.waitForSelector("#settore-9 text.liberi");
  const api = await settoriApi();
  attendi(api.length === 9, "nine sectors from the API");
  attendi(await pagina.locator("#settori .settore").count() === 9, "nine sectors on the map");
  for (const s of api) {
    attendi(await liberiSullaMappa(s.codice) === `${s.postiLiberi} liberi`, `sector ${s.codice} count`);
    const etichetta = await pagina.getAttribute(`#settore-${s.codice}`, "aria-label");
    attendi(etichetta.startsWith(`${s.nome}: ${s.postiLiberi} posti liberi, ${s.prezzo} euro`), etichetta);
  }
  attendi(await pagina.locator("#settore option").count() === 9, "nine sectors in the list");
});

await prova("scelta con un clic e totale prima di prenotare", async () => {
  await pagina.click("#settore-4");
  attendi(await pagina.inputValue("#settore") === "4", "the list follows the map");
  attendi(await pagina.getAttribute("#settore-4", "aria-pressed") === "true", "chosen on the map");
  attendi((await pagina.textContent("#dettagli")).includes("50 file da 40 posti"), "rows and seats shown");
  await pagina.fill("#posti", "3");
  attendi(await pagina.textContent("#totale") === "€ 165", "3 x 55");
});

await prova("scelta da tastiera", async () => {
  await pagina.focus("#posti");
  // Tab from the page's start until a sector of the map has the focus.
  await pagina.evaluate(() => document.activeElement.blur());
  let attivo = "";
  for (let i = 0; i < 20 && !attivo.startsWith("settore-"); i++) {
    await pagina.keyboard.press("Tab");
    attivo = await pagina.evaluate(() => document.activeElement && document.activeElement.id || "");
  }
  attendi(attivo.startsWith("settore-"), "a sector takes the focus");
  await pagina.keyboard.press("Enter");
  const codice = attivo.slice("settore-".length);
  attendi(await pagina.inputValue("#settore") === codice, "Enter chooses the focused sector");
  // And from the list: the arrow keys move the choice, the map follows.
  await pagina.focus("#settore");
  await pagina.selectOption("#settore", "2");
  attendi(await pagina.getAttribute("#settore-2", "aria-pressed") === "true", "the map follows the list");
});

await prova("prenotazione: biglietto e mappa aggiornata", async () => {
  await pagina.click("#settore-6");
  await pagina.fill("#posti", "4");
  attendi(await pagina.textContent("#totale") === "€ 800", "4 x 200");
  await pagina.click("#prenota");
  await pagina.waitForSelector(".biglietto");
  const campo = c => pagina.textContent(`.biglietto dd[data-campo=${c}]`);
  attendi(await campo("settore") === "Tribuna d'Onore", "sector on the ticket");
  attendi(await campo("fila") === "1", "row on the ticket");
  attendi(await campo("posti") === "dal 1 al 4", "seats on the ticket");
  attendi(await campo("importo") === "€ 800", "amount on the ticket");
  attendi(await liberiSullaMappa(6) === "396 liberi", "the map shows the booking");
  await pagina.screenshot({ path: fileSchermata, fullPage: true });
});

await prova("una prenotazione dal terminale compare senza ricaricare", async () => {
  execFileSync(`${cartella}/client`, ["127.0.0.1", String(portaServer), "1"], { stdio: "ignore", timeout: 20000 });
  await pagina.waitForFunction(() => {
    const t = document.querySelector("#settore-6 text.liberi");
    return t && t.textContent === "376 liberi";
  });
});

await prova("dati sbagliati e rifiuti mostrano il messaggio", async () => {
  await pagina.fill("#posti", "0");
  await pagina.click("#prenota");
  await pagina.waitForSelector(".errore");
  attendi((await pagina.textContent("#esito .errore")) === 'il campo "posti" deve essere tra 1 e 2147483647',
          "the API's message");
  await pagina.fill("#posti", "");
  await pagina.click("#prenota");
  await pagina.waitForFunction(() => document.querySelector("#esito .errore")?.textContent.includes("numero intero"));
  await pagina.fill("#posti", "377");
  await pagina.click("#prenota");
  await pagina.waitForSelector(".rifiuto");
  attendi((await pagina.textContent(".rifiuto")).startsWith("*** IL SETTORE SCELTO NON HA tutti questi posti"),
          "the server's refusal");
  attendi(await liberiSullaMappa(6) === "376 liberi", "nothing booked");
});

await prova("la pagina segue il flusso di eventi, senza nulla che la CSP rifiuti", async () => {
  attendi(violazioni.length === 0, violazioni.join("\n"));
  attendi(richieste.includes("/api/eventi"), "the page opened the event stream");
  attendi(!richieste.includes("/api/settori"), "no polling while the stream works");
});

await prova("server fermo: la pagina lo dice", async () => {
  server.p.kill("SIGKILL");
  await pagina.waitForFunction(() => document.querySelector("#stato .errore")?.textContent
    .startsWith("Il server delle prenotazioni non risponde"), null, { timeout: 15000 });
});

await browser.close();
console.log(`prove browser: ${superate} superate, ${fallite} fallite`);
process.exit(fallite === 0 ? 0 : 1);
