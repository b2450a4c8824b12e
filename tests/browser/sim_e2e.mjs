// End to end through the simulator with headless Chromium, as a web-app author meets it:
//  - the demo page pairs, lists the roster, sends a plan for a trainee card and two parents, and the
//    test checks the page's reports and the fake game's screens (GET /state); a plan while the
//    succession screen is hidden says it waits, and is selected once the screen shows; the
//    disconnect button leaves the game's state shown as stale; a screenshot goes to the build folder;
//  - the client library in a page: pairing, the snapshot, plans, a plan pending while the screen is
//    hidden, a restarted simulator (reconnecting, paired again within 5 s of its ready line, a fresh
//    snapshot, the next plan numbered above the earlier ones), and a second page that takes the
//    session (the first sees close 4001 and stops);
//  - the quick start page of docs/protocol.md, exactly as printed there;
//  - a WebSocket without the subprotocol sees only "error" and close 1006.
//
//   node tests/browser/sim_e2e.mjs --screenshot <png> --page-source <sim-page dir> [--stop-signal SIGINT]
//                                  -- <simulator command...>
//
// The simulator is stopped with SIGTERM, or the signal given (Wine turns only SIGINT into the
// console's Ctrl-C; its SIGTERM ends a Windows program at once).
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { delimiter, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { Simulator } from "../../tools/sim/driver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const PAGE = "http://localhost:8787/";
const STATE = "http://127.0.0.1:8787/state";
const STEP_TIMEOUT_MS = 10_000;
const PAIRED_AFTER_READY_MS = 5_000;
const REPLACED_REASON = "replaced by a newer connection";
// What Chromium's console says of a refused handshake (docs/protocol.md quotes it).
const CONSOLE_REFUSAL = "Error during WebSocket handshake: Unexpected response code: 403";

// No update checks, sync or other traffic to outside hosts, which a closed network refuses.
const CHROMIUM_ARGUMENTS = ["--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--no-first-run", "--disable-quic", "--disable-gpu", "--disable-dev-shm-usage"];

const OWNED_PARENT = 1003;
const RENTAL_PARENT = { trained_chara_id: 40377102, owner_viewer_id: 305512098231 };
const EVENT_RENTAL_PARENT = 90000101;
const TRAINEE_CARD = 101301;

function parseArguments(argv) {
  const separator = argv.indexOf("--");
  const options = {
    screenshot: null, pageSource: null, stopSignal: "SIGTERM",
    command: separator >= 0 ? argv.slice(separator + 1) : [],
  };
  const own = separator >= 0 ? argv.slice(0, separator) : argv;
  for (let i = 0; i < own.length; i++) {
    if (own[i] === "--screenshot") options.screenshot = own[++i];
    else if (own[i] === "--page-source") options.pageSource = own[++i];
    else if (own[i] === "--stop-signal") options.stopSignal = own[++i];
    else throw new Error("unknown argument " + own[i]);
  }
  if (!options.screenshot || !options.pageSource || options.command.length === 0) {
    throw new Error("usage: sim_e2e.mjs --screenshot <png> --page-source <dir> [--stop-signal SIGINT] -- <simulator command...>");
  }
  return options;
}

// The quick start page and what it prints, cut from the document exactly as printed.
function quickStart(marker, language) {
  const text = readFileSync(join(here, "../../docs/protocol.md"), "utf8");
  const match = text.match(new RegExp(`<!-- ${marker} -->\n\`\`\`${language}\n([\\s\\S]*?)\`\`\`\n`));
  if (!match) throw new Error(`docs/protocol.md has no ${marker} (\`\`\`${language} after <!-- ${marker} -->)`);
  return match[1];
}

// The simulator's page folder plus the test's pages, served by the simulator itself.
function pageFolder(source) {
  const folder = mkdtempSync(join(dirname(source), "browser-pages-"));
  for (const name of readdirSync(source)) copyFileSync(join(source, name), join(folder, name));
  for (const name of readdirSync(join(here, "client_page"))) copyFileSync(join(here, "client_page", name), join(folder, name));
  writeFileSync(join(folder, "quickstart.html"), quickStart("quick start page", "html"));
  return folder;
}

// $CHROMIUM, else the first Chromium or Chrome on PATH.
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const folder of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
      if (folder && existsSync(join(folder, name))) return join(folder, name);
    }
  }
  throw new Error("no Chromium on PATH (scripts/setup installs Debian's); or set CHROMIUM");
}

async function gameState() {
  const response = await fetch(STATE);
  if (!response.ok) throw new Error("GET /state answered " + response.status);
  return response.json();
}

async function waitFor(what, check, timeout = STEP_TIMEOUT_MS) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last === true) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("timed out waiting for " + what + (last !== undefined && last !== false ? ": " + last : ""));
}

function expect(condition, message, detail) {
  if (!condition) throw new Error(message + (detail === undefined ? "" : ": " + JSON.stringify(detail)));
}

async function newPage(browser, errors) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  page.on("pageerror", (error) => errors.push(error.message));
  return page;
}

const selected = (report) => report?.state === "selected";

// ---- the demo page --------------------------------------------------------------------------------

async function demoPage(browser, simulator, options, errors) {
  const page = await newPage(browser, errors);
  await page.goto(PAGE + "?autoconnect");
  await page.waitForSelector("#connection[data-state=connected]", { timeout: STEP_TIMEOUT_MS });
  await page.waitForFunction(() => document.querySelectorAll("#veterans tr").length === 40, null, { timeout: STEP_TIMEOUT_MS });
  await page.waitForFunction(() => document.querySelectorAll("#guests tr").length === 11, null, { timeout: STEP_TIMEOUT_MS });
  expect((await page.textContent("#revision")).includes("7 favourites"), "the favourites are not listed");
  await page.waitForSelector("#screen[data-state=shown]", { timeout: STEP_TIMEOUT_MS });
  await page.waitForSelector(`#trainee-card option[value="${TRAINEE_CARD}"]`, { state: "attached", timeout: STEP_TIMEOUT_MS });

  // Event-rental guests are listed, and marked as not selectable as parents.
  const eventOption = await page.$eval(`#parent-a option[value^="event_rental:${EVENT_RENTAL_PARENT}:"]`,
                                       (option) => ({ disabled: option.disabled, text: option.textContent }));
  expect(eventOption.disabled && eventOption.text.includes("not selectable"), "an event-rental parent is offered", eventOption);
  expect((await page.$$("#guests tr.unavailable")).length === 3, "the event-rental guests are not marked");

  // The veterans box ends on a whole row, and its last row scrolls fully into view.
  const rows = await page.$eval("#veterans-scroll", (box) => {
    const bottom = () => box.getBoundingClientRect().top + box.clientTop + box.clientHeight;
    const cut = [...box.querySelectorAll("tbody tr")].filter((row) => {
      const r = row.getBoundingClientRect();
      return r.top < bottom() - 1 && r.bottom > bottom() + 1;
    }).map((row) => row.firstChild.textContent);
    box.scrollTop = box.scrollHeight;
    const lastVisible = box.querySelector("tbody tr:last-child").getBoundingClientRect().bottom <= bottom() + 1;
    box.scrollTop = 0;
    return { cut, lastVisible };
  });
  expect(rows.cut.length === 0 && rows.lastVisible, "the veterans box cuts a row", rows);

  const before = await gameState();
  expect(before.succession_shown === true, "the succession screen is not shown", before);
  expect(before.card_select.entered_card_id !== TRAINEE_CARD, "the planned card is entered before the plan");
  expect(before.menu.includes("Browser: connected"), "the menu does not show the browser", before.menu);

  await page.selectOption("#trainee-card", String(TRAINEE_CARD));
  await page.selectOption("#parent-a", `owned:${OWNED_PARENT}:`);
  await page.selectOption("#parent-b", `rental:${RENTAL_PARENT.trained_chara_id}:${RENTAL_PARENT.owner_viewer_id}`);
  await page.click("#send-plan");
  await page.waitForSelector("#trainee-status[data-state=selected]", { timeout: STEP_TIMEOUT_MS });
  await page.waitForSelector("#parents-status[data-state=selected]", { timeout: STEP_TIMEOUT_MS });
  await page.waitForSelector("#last-status[data-state=selected]", { timeout: STEP_TIMEOUT_MS });
  await page.waitForSelector(`#observed[data-card="${TRAINEE_CARD}"]`, { timeout: STEP_TIMEOUT_MS });
  expect((await page.textContent("#trainee-status")) === "selected · revision 1", "the first plan's revision is not 1",
         await page.textContent("#trainee-status"));

  await waitFor("the fake game to hold the plan", async () => {
    const now = await gameState();
    const { a, b } = now.parents;
    const held = now.card_select.entered_card_id === TRAINEE_CARD &&
      a?.trained_chara_id === OWNED_PARENT && a?.source === "owned" &&
      b?.trained_chara_id === RENTAL_PARENT.trained_chara_id && b?.source === "rental" &&
      b?.owner_viewer_id === RENTAL_PARENT.owner_viewer_id;
    return held || JSON.stringify(now);
  });

  // The message log shows each message as indented JSON.
  const logged = await page.$$eval("#status-log pre", (blocks) => blocks.map((block) => block.textContent));
  expect(logged.some((text) => text.startsWith("{\n  \"payload\": {") && text.includes("\"type\": \"selection.status\"")),
         "the log shows no indented selection.status");

  mkdirSync(dirname(options.screenshot), { recursive: true });
  await page.screenshot({ path: options.screenshot, fullPage: true });

  // While the succession screen is hidden, a plan says that it waits; it is selected once it shows.
  simulator.command("hide succession");
  await page.waitForSelector("#screen[data-state=hidden]", { timeout: STEP_TIMEOUT_MS });
  await page.selectOption("#trainee-card", "100201");
  await page.selectOption("#parent-a", "");
  await page.selectOption("#parent-b", "");
  await page.click("#send-plan");
  await page.waitForSelector("#trainee-status[data-state=pending]", { timeout: STEP_TIMEOUT_MS });
  const waiting = await page.textContent("#trainee-status");
  expect(waiting === "pending: waiting for the succession screen · revision 2", "the waiting plan does not say so", waiting);
  simulator.command("show succession");
  await page.waitForSelector("#trainee-status[data-state=selected]", { timeout: STEP_TIMEOUT_MS });

  // After a disconnect the game's state is what it was, shown as such.
  await page.click("#disconnect");
  await page.waitForSelector("#connection[data-state=closed]", { timeout: STEP_TIMEOUT_MS });
  await page.waitForSelector("#screen[data-state=stale]", { timeout: STEP_TIMEOUT_MS });
  await page.waitForSelector("#observed[data-state=stale]", { timeout: STEP_TIMEOUT_MS });
  expect(await page.isEnabled("#connect") && !(await page.isEnabled("#send-plan")), "the buttons do not follow the disconnect");
  await page.close();
  console.log("demo page: paired, 40 veterans, 11 guests (3 not selectable), plan selected, a waiting plan said so, stale after disconnect");
}

// ---- the client library ---------------------------------------------------------------------------

async function clientPage(browser, errors) {
  const page = await newPage(browser, errors);
  await page.goto(PAGE + "steps.html");
  await page.waitForFunction(() => window.steps !== undefined, null, { timeout: STEP_TIMEOUT_MS });
  return page;
}

const steps = (page, name, ...values) => page.evaluate(([step, args]) => window.steps[step](...args), [name, values]);

async function waitForEvent(page, what, predicate, timeout = STEP_TIMEOUT_MS) {
  let found;
  await waitFor(what, async () => {
    found = (await steps(page, "events")).find(predicate);
    return found !== undefined;
  }, timeout);
  return found;
}

async function client(browser, simulator, startSimulator, options, errors) {
  const page = await clientPage(browser, errors);

  const connected = await steps(page, "connect");
  expect(connected.hello, "connect() failed", connected.error);
  expect(connected.hello.capabilities.length === 6 && connected.hello.pluginVersion === "0.3.9", "hello", connected.hello);
  const states = (await steps(page, "events", "state")).map((event) => event.detail.state);
  expect(states.join() === "pairing,connected", "states while pairing", states);

  const snapshot = (await waitForEvent(page, "a snapshot", (event) => event.type === "snapshot")).detail;
  expect(snapshot.veterans === 40 && snapshot.guests === 11 && snapshot.favorites === 7 && snapshot.favoritesLoaded,
         "the snapshot", snapshot);
  // The screen's guests carry what the screen shows of them.
  const rental = snapshot.firstRental;
  expect(Number.isInteger(rental.rank_score) && rental.factor_info_array.length > 0 && rental.succession_chara_array.length > 0,
         "a screen guest lacks what the screen shows", rental);

  const trainee = await steps(page, "plan", { trainee: { card_id: TRAINEE_CARD } });
  expect(trainee.result && trainee.result.revision === 1 && selected(trainee.result.trainee), "the trainee plan", trainee);
  const parents = await steps(page, "plan", {
    parents: { a: { trained_chara_id: OWNED_PARENT, source: "owned" }, b: { ...RENTAL_PARENT, source: "rental" } },
  });
  expect(parents.result && parents.result.revision === 2 && selected(parents.result.parents), "the parents plan", parents);

  // A rental of the wrong owner is reported on, with its reason.
  const wrongOwner = await steps(page, "plan", {
    parents: { a: null, b: { trained_chara_id: RENTAL_PARENT.trained_chara_id, owner_viewer_id: 211806734455, source: "rental" } },
  });
  expect(wrongOwner.result?.parents?.state === "not_owned" && wrongOwner.result.parents.reason === "parent_b_not_owned",
         "a rental of another owner", wrongOwner);
  // A plan the bridge could not read is refused before it is sent, naming the member.
  const unreadable = await steps(page, "plan", { parents: { a: { trained_chara_id: 1000, source: "friend" }, b: null } });
  expect(unreadable.error?.reason === "invalid_plan" && unreadable.error.message.includes("parents.a.source must be"),
         "an unreadable plan", unreadable);

  // While the succession screen is hidden the plan is pending, and selected once it shows.
  simulator.command("hide succession");
  await waitForEvent(page, "the screen hidden", (event) => event.type === "screen" && !event.detail.active);
  const waitingRevision = await steps(page, "startPlan", { trainee: { card_id: 100201 } });
  await waitForEvent(page, "the plan pending", (event) =>
    event.type === "status" && event.detail.state === "pending" && event.detail.revision === waitingRevision);
  simulator.command("show succession");
  const shown = await steps(page, "finishPlan");
  expect(selected(shown.result?.trainee), "the waiting plan after show succession", shown);
  console.log(`client: paired, snapshot, plans 1 to ${waitingRevision} answered, pending until the screen showed`);

  // The simulator restarts: the client reconnects by itself within 5 s of the new ready line.
  const snapshotsBefore = (await steps(page, "events", "snapshot")).length;
  await simulator.stop(options.stopSignal);
  await waitForEvent(page, "reconnecting", (event) => event.type === "state" && event.detail.state === "reconnecting");
  const restarted = startSimulator();
  const readyAt = await restarted.ready;
  const paired = await waitForEvent(page, "paired again",
    (event) => event.type === "state" && event.detail.state === "connected" && event.at >= readyAt, PAIRED_AFTER_READY_MS + 2_000);
  expect(paired.at - readyAt <= PAIRED_AFTER_READY_MS, `paired again ${paired.at - readyAt} ms after the ready line`);
  await waitFor("a fresh snapshot", async () => (await steps(page, "events", "snapshot")).length > snapshotsBefore);
  const after = await steps(page, "plan", { trainee: { card_id: TRAINEE_CARD } });
  expect(after.result?.revision > waitingRevision && selected(after.result.trainee), "the plan after the restart", after);
  console.log(`client: reconnected ${paired.at - readyAt} ms after the restarted simulator's ready line; next plan revision ${after.result.revision}`);

  // A second page takes the session at once; the first sees close 4001 and does not take it back.
  const second = await clientPage(browser, errors);
  const started = Date.now();
  const took = await steps(second, "connect");
  expect(took.hello && Date.now() - started <= 1_000, "the second page did not pair within 1 s", took);
  const replaced = await waitForEvent(page, "the first page replaced",
    (event) => event.type === "state" && event.detail.state === "replaced");
  expect(replaced.detail.code === 4001 && replaced.detail.reason === REPLACED_REASON, "the first page's close", replaced.detail);
  const late = await steps(page, "plan", { trainee: { card_id: 100201 } });
  expect(late.error?.reason === "not_connected", "the first page's late plan", late);
  const secondPlan = await steps(second, "plan", { trainee: { card_id: TRAINEE_CARD } });
  expect(selected(secondPlan.result?.trainee), "the second page's plan", secondPlan);
  await new Promise((resolve) => setTimeout(resolve, 2_500));  // longer than the first retry would wait
  expect(await steps(page, "state") === "replaced", "the replaced page paired again by itself");
  await steps(second, "close");
  await second.close();
  console.log("client: a second page took the session; the first saw 4001 and stopped");

  // A handshake the bridge refuses reaches the page only as "error", then close 1006; the console
  // shows the 403.
  await steps(page, "close");
  const consoleLines = [];
  page.on("console", (message) => consoleLines.push(message.text()));
  const refused = await steps(page, "withoutSubprotocol");
  expect(refused.join() === "error,close 1006", "a connection without the subprotocol", refused);
  await waitFor("the console's 403", () => consoleLines.some((line) => line.includes(CONSOLE_REFUSAL)) || consoleLines.join(" | "));
  await page.close();
  return restarted;
}

// ---- the quick start page -------------------------------------------------------------------------

async function quickStartPage(browser, errors) {
  const page = await newPage(browser, errors);
  await page.goto(PAGE + "quickstart.html");
  await page.click("#connect");
  const printed = quickStart("quick start output", "text");
  const last = printed.trimEnd().split("\n").at(-1);
  await page.waitForFunction((line) => document.getElementById("out").textContent.includes(line), last,
                             { timeout: STEP_TIMEOUT_MS });
  const out = await page.textContent("#out");
  expect(out === printed, "the quick start page printed other lines than the document shows", out);
  await page.close();
  console.log("quick start page: printed what the document shows");
}

async function run(options) {
  const output = [];
  const pages = pageFolder(options.pageSource);
  const command = [...options.command, "--page-dir", pages];
  let simulator = new Simulator(command, output);
  let browser;
  let failure = null;
  const errors = [];
  try {
    await simulator.ready;
    browser = await chromium.launch({ executablePath: findChromium(), args: CHROMIUM_ARGUMENTS });
    await demoPage(browser, simulator, options, errors);
    await quickStartPage(browser, errors);
    simulator = await client(browser, simulator, () => (simulator = new Simulator(command, output)), options, errors);
    expect(errors.length === 0, "a page threw: " + errors.join("; "));
  } catch (error) {
    failure = error;
  } finally {
    if (browser) await browser.close();
  }
  try {
    await simulator.stop(options.stopSignal);
  } catch (error) {
    failure = failure || error;
  }
  rmSync(pages, { recursive: true, force: true });

  if (failure) {
    console.error("FAIL: " + failure.message);
    console.error("--- simulator output ---\n" + output.join("\n"));
    return 1;
  }
  console.log("screenshot: " + options.screenshot);
  return 0;
}

process.exitCode = await run(parseArguments(process.argv.slice(2)));
