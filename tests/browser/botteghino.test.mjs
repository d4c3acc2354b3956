// The box office page in a real headless Chromium (Debian's, found on PATH or in CHROMIUM), driven
// by Playwright, at a desktop size and a phone size, each against a server and a box office of its
// own: the map and its keys, a sector's rows and seats, the preview of the seats a booking gets and
// the ticket, bookings from the page and from terminal clients shown seat by seat, seats taken
// meanwhile, refusals in a buyer's words before and after the request, a sold-out sector, a
// stopped server; axe-core finds no violation in any of those states, and each is photographed.
//
//   node botteghino.test.mjs PROGRAMS_DIR SCREENSHOT.png
// SCREENSHOT.png gets the desktop ticket; every state at both sizes goes beside it as
// pagina-SIZE-STATE.png.
import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { dirname, join } from "node:path";
import { copyFileSync } from "node:fs";
import { chromium } from "playwright-core";
import AxeBuilder from "@axe-core/playwright";

const [cartella, fileSchermata] = process.argv.slice(2);
if (!cartella || !fileSchermata) {
  console.log("uso: node botteghino.test.mjs CARTELLA_PROGRAMMI SCHERMATA.png");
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
  { nome: "desktop", viewport: { width: 1280, height: 860 }, telefono: false },
  { nome: "telefono", viewport: { width: 390, height: 844 }, telefono: true },
];

for (const misura of MISURE) {
  const m = misura.nome;
  let server = await avvia("server", ["0"], /pronto sulla porta (\d+)/);
  const portaServer = Number(server.m[1]);
  const web = await avvia("botteghino", ["127.0.0.1", String(portaServer), "0"], /(http:\/\/127\.0\.0\.1:\d+\/)/);
  const url = web.m[1];
  const api = async (percorso, corpo) => {
    const r = await fetch(url + percorso, corpo === undefined ? {} :
      { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(corpo) });
    return { stato: r.status, j: await r.json() };
  };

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

  // axe-core finds nothing in this state; its picture goes to pagina-SIZE-STATE.png.
  const stato = async nome => {
    await pagina.waitForTimeout(350);  // the sectors' colour transition
    const r = await new AxeBuilder({ page: pagina }).analyze();
    await pagina.screenshot({ path: join(cartellaSchermate, `pagina-${m}-${nome}.png`), fullPage: true });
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
    await pagina.click("#prenota");
    await pagina.waitForSelector(".biglietto");
    const campo = async c => pagina.textContent(`.biglietto dd[data-campo=${c}]`);
    const [primo, ultimo] = (await campo("posti")).split("–").map(Number);
    const b = { fila: Number(await campo("fila")), primo, ultimo: ultimo ?? primo };
    prenotati.push(b);
    return { b, anteprima, importo: await campo("importo") };
  };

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
    const { b, anteprima, importo } = await prenotaDallaPagina(4);
    uguali(b, { fila: 1, primo: 1, ultimo: 4 }, "ticket");
    uguali(blocco(b.fila, b.primo, b.ultimo), anteprima, "the preview matches the ticket");
    attendi(importo === "€ 800", "amount");
    attendi(await pagina.textContent(".biglietto .messaggio") === "Prenotati 4 posti in Tribuna d'Onore: fila 1, posti 1-4, € 800",
            await pagina.textContent(".biglietto .messaggio"));
    uguali(await classiSullaVista("tuo"), blocco(1, 1, 4), "the seats got, on the view");
    uguali(await classiSullaVista("anteprima"), [], "no preview beside them until a number is written again");
    const r = await pagina.$eval(".biglietto", e => { const q = e.getBoundingClientRect(); return { top: q.top, bottom: q.bottom }; });
    attendi(r.top >= 0 && r.bottom <= misura.viewport.height, `ticket out of view (${r.top}..${r.bottom})`);
    await attendiVista();
    await stato("biglietto");
    if (!misura.telefono) await pagina.screenshot({ path: fileSchermata });
    else await pagina.screenshot({ path: join(cartellaSchermate, "botteghino-telefono.png") });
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
    await attendiVista();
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
    attendi(await anteprimaTesto() === "Restano solo 3 posti in Tribuna d'Onore", await anteprimaTesto());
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
  });

  await prova(`${m}: server fermo, detto una volta, e poi di nuovo in linea`, async () => {
    await scrivi(2);
    attendi(await bottoneAttivo(), "Curva Sud is open");
    await pagina.evaluate(() => {
      window.annunci = [];
      new MutationObserver(() => window.annunci.push(document.querySelector("#stato").textContent))
        .observe(document.querySelector("#stato"), { childList: true, subtree: true, characterData: true });
    });
    server.p.kill("SIGKILL");
    const parole = "Il botteghino non riesce a raggiungere il server delle prenotazioni: riprova tra poco";
    await pagina.waitForFunction(p => document.querySelector("#stato").textContent === p, parole, { timeout: 15000 });
    attendi(!(await bottoneAttivo()), "disabled while the server is down");
    await pagina.waitForTimeout(4000);
    const annunci = await pagina.evaluate(() => window.annunci);
    uguali([...new Set(annunci)], [parole], "what the live region said");
    attendi(annunci.length <= 2, `the live region changed ${annunci.length} times`);
    await stato("server-fermo");
    server = await avvia("server", [String(portaServer)], /pronto sulla porta (\d+)/);
    await pagina.waitForFunction(() => document.querySelector("#stato").textContent === "", null, { timeout: 15000 });
    await pagina.waitForFunction(() => document.querySelector("#settore-6 .liberi").textContent === "400 liberi");
    attendi(await bottoneAttivo(), "the button is back");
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
