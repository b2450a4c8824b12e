// End to end through the simulator: headless Chromium opens the demo page, pairs with the plug-in,
// sees the roster, sends a plan for a trainee card and two parents, and the test checks the page's
// "selected" reports and the fake game's screens (GET /state). A screenshot goes to the build folder.
//
//   node tests/browser/sim_e2e.mjs --screenshot <png> [--stop-signal SIGINT] -- <simulator command...>
//
// The simulator is stopped with SIGTERM, or the signal given (Wine turns only SIGINT into the
// console's Ctrl-C; its SIGTERM ends a Windows program at once).
import { spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { delimiter, dirname, join } from "node:path";
import { chromium } from "playwright-core";

const PAGE = "http://localhost:8787/";
const STATE = "http://127.0.0.1:8787/state";
const READY_PREFIX = "sim: ready: ";
const STARTUP_TIMEOUT_MS = 60_000;
const STEP_TIMEOUT_MS = 10_000;

// No update checks, sync or other traffic to outside hosts, which a closed network refuses.
const CHROMIUM_ARGUMENTS = ["--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--no-first-run", "--disable-quic", "--disable-gpu", "--disable-dev-shm-usage"];

const OWNED_PARENT = 1003;
const RENTAL_PARENT = { trained_chara_id: 40377102, owner_viewer_id: 305512098231 };
const TRAINEE_CARD = 101301;

function parseArguments(argv) {
  const separator = argv.indexOf("--");
  const options = { screenshot: null, stopSignal: "SIGTERM", command: separator >= 0 ? argv.slice(separator + 1) : [] };
  const own = separator >= 0 ? argv.slice(0, separator) : argv;
  for (let i = 0; i < own.length; i++) {
    if (own[i] === "--screenshot") options.screenshot = own[++i];
    else if (own[i] === "--stop-signal") options.stopSignal = own[++i];
    else throw new Error("unknown argument " + own[i]);
  }
  if (!options.screenshot || options.command.length === 0) {
    throw new Error("usage: sim_e2e.mjs --screenshot <png> [--stop-signal SIGINT] -- <simulator command...>");
  }
  return options;
}

// Starts the simulator without a terminal on its input, as a script would, and resolves once it
// prints its ready line; its output is kept for the failure report.
function startSimulator(command) {
  const child = spawn(command[0], command.slice(1), { stdio: ["ignore", "pipe", "pipe"] });
  const output = [];
  let exited = null;
  const ready = new Promise((resolve, reject) => {
    let pending = "";
    const timer = setTimeout(() => reject(new Error("the simulator printed no ready line in time")), STARTUP_TIMEOUT_MS);
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, end).replace(/\r$/, "");
        pending = pending.slice(end + 1);
        output.push(line);
        if (line.startsWith(READY_PREFIX)) {
          clearTimeout(timer);
          resolve();
        }
      }
    });
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => output.push(...chunk.split("\n").filter((l) => l)));
    child.on("exit", (code, signal) => {
      exited = { code, signal };
      clearTimeout(timer);
      reject(new Error("the simulator ended early: " + (signal || "status " + code)));
    });
  });
  const stopped = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, output, ready, stopped, hasExited: () => exited !== null };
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

async function waitFor(what, check) {
  const deadline = Date.now() + STEP_TIMEOUT_MS;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last === true) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("timed out waiting for " + what + (last !== undefined && last !== false ? ": " + last : ""));
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

async function run(options) {
  const simulator = startSimulator(options.command);
  let browser;
  let failure = null;
  try {
    await simulator.ready;
    browser = await chromium.launch({ executablePath: findChromium(), args: CHROMIUM_ARGUMENTS });
    const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));

    await page.goto(PAGE + "?autoconnect");
    await page.waitForSelector("#connection[data-state=connected]", { timeout: STEP_TIMEOUT_MS });
    await page.waitForFunction(() => document.querySelectorAll("#veterans tr").length === 40, null, { timeout: STEP_TIMEOUT_MS });
    await page.waitForFunction(() => document.querySelectorAll("#guests tr").length === 11, null, { timeout: STEP_TIMEOUT_MS });
    expect((await page.textContent("#revision")).includes("7 favourites"), "the favourites are not listed");
    await page.waitForSelector("#screen[data-state=shown]", { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector(`#trainee-card option[value="${TRAINEE_CARD}"]`, { state: "attached", timeout: STEP_TIMEOUT_MS });

    const before = await gameState();
    expect(before.succession_shown === true, "the succession screen is not shown: " + JSON.stringify(before));
    expect(before.card_select.entered_card_id !== TRAINEE_CARD, "the planned card is entered before the plan");
    expect(before.menu.includes("Browser: connected"), "the menu does not show the browser: " + before.menu.join(" | "));

    await page.selectOption("#trainee-card", String(TRAINEE_CARD));
    await page.selectOption("#parent-a", `owned:${OWNED_PARENT}:`);
    await page.selectOption("#parent-b", `rental:${RENTAL_PARENT.trained_chara_id}:${RENTAL_PARENT.owner_viewer_id}`);
    await page.click("#send-plan");
    await page.waitForSelector("#trainee-status[data-state=selected]", { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector("#parents-status[data-state=selected]", { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector("#last-status[data-state=selected]", { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector(`#observed[data-card="${TRAINEE_CARD}"]`, { timeout: STEP_TIMEOUT_MS });

    await waitFor("the fake game to hold the plan", async () => {
      const now = await gameState();
      const { a, b } = now.parents;
      const held = now.card_select.entered_card_id === TRAINEE_CARD &&
        a?.trained_chara_id === OWNED_PARENT && a?.source === "owned" &&
        b?.trained_chara_id === RENTAL_PARENT.trained_chara_id && b?.source === "rental" &&
        b?.owner_viewer_id === RENTAL_PARENT.owner_viewer_id;
      return held || JSON.stringify(now);
    });
    expect(pageErrors.length === 0, "the page threw: " + pageErrors.join("; "));

    mkdirSync(dirname(options.screenshot), { recursive: true });
    await page.screenshot({ path: options.screenshot, fullPage: true });
  } catch (error) {
    failure = error;
  } finally {
    if (browser) await browser.close();
  }

  if (!simulator.hasExited()) simulator.child.kill(options.stopSignal);
  let timer;
  const end = await Promise.race([simulator.stopped, new Promise((r) => { timer = setTimeout(() => r(null), 10_000); })]);
  clearTimeout(timer);
  if (!failure && end === null) failure = new Error("the simulator did not stop on " + options.stopSignal);
  if (!failure && end.code !== 0) failure = new Error("the simulator stopped with " + (end.signal || "status " + end.code));
  if (!failure && !simulator.output.includes("sim: stopped")) failure = new Error("the simulator did not report its stop");
  if (end === null) simulator.child.kill("SIGKILL");

  if (failure) {
    console.error("FAIL: " + failure.message);
    console.error("--- simulator output ---\n" + simulator.output.join("\n"));
    return 1;
  }
  console.log("the page paired, listed 40 veterans and 11 guests, and the plan was selected in the game");
  console.log("screenshot: " + options.screenshot);
  return 0;
}

process.exitCode = await run(parseArguments(process.argv.slice(2)));
