// Makes every example of docs/protocol.md from a run of the simulator, and checks the document
// against them (the ctest protocol_doc_examples) or writes them into it:
//
//   node tools/docs/protocol_examples.mjs --check docs/protocol.md -- build/native/corvantile-sim
//   node tools/docs/protocol_examples.mjs --write docs/protocol.md -- build/native/corvantile-sim
//
// An example in the document stands between "<!-- example: NAME -->" and "<!-- /example -->". The
// ticket in a pair.ticket message is random and is compared as any 64 hexadecimal digits.
//
// The run speaks the protocol itself, over Node's WebSocket with the page's Origin header, and over
// plain TCP where it needs a refused handshake or a ping; one part goes through the client library
// in Node, as a Node page author would use it.
import net from "node:net";
import { readFileSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { Simulator } from "../sim/driver.mjs";
import { CorvantileBridge } from "../../clients/js/corvantile-bridge.js";

// Node 20 has its WebSocket behind a flag: run again with it.
if (typeof WebSocket === "undefined") {
  const again = spawnSync(process.execPath, ["--experimental-websocket", ...process.argv.slice(1)], { stdio: "inherit" });
  process.exit(again.status ?? 1);
}

const ORIGIN = "http://localhost:8787";
// The bridge's port as src/bridge/handshake.h defines it (this script cannot include C++).
const PORT = 17823;
const HOST = "127.0.0.1";
const ADDRESS = `${HOST}:${PORT}`;
const BRIDGE = `ws://${ADDRESS}`;
const STEP_TIMEOUT_MS = 10_000;
const QUIET_MS = 500;  // how long a silence must last to count as "no answer"

// ---- talking to the bridge ------------------------------------------------------------------------

// Node's WebSocket sends no Origin header by itself; a page's browser does. (docs/protocol.md shows
// this class to Node authors.)
class PageWebSocket extends WebSocket {
  constructor(url, protocol) {
    super(url, { protocols: [protocol], headers: { origin: ORIGIN } });
  }
}

// A connection whose text messages are read in order, each kept as the text the bridge wrote.
class Connection {
  constructor(url, protocol) {
    this.socket = new PageWebSocket(url, protocol);
    this.queue = [];
    this.waiting = null;
    this.closed = new Promise((resolve) => this.socket.addEventListener("close", (event) => {
      resolve({ code: event.code, reason: event.reason });
      this.waiting?.reject(new Error(`closed (${event.code}) while waiting for a message`));
    }));
    this.opened = new Promise((resolve, reject) => {
      this.socket.addEventListener("open", resolve);
      this.socket.addEventListener("error", () => reject(new Error(`${url} was refused`)));
    });
    this.socket.addEventListener("message", (event) => {
      if (this.waiting) {
        const { resolve } = this.waiting;
        this.waiting = null;
        resolve(event.data);
      } else {
        this.queue.push(event.data);
      }
    });
  }

  next(timeout = STEP_TIMEOUT_MS) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting = null;
        reject(new Error(`no message within ${timeout} ms`));
      }, timeout);
      this.waiting = { resolve: (text) => { clearTimeout(timer); resolve(text); }, reject: (error) => { clearTimeout(timer); reject(error); } };
    });
  }

  // The next message of this type; the ones before it are passed over.
  async nextOf(type) {
    for (;;) {
      const text = await this.next();
      if (JSON.parse(text).type === type) return text;
    }
  }

  // The next answer to what the page sent: messages about the game's own changes are passed over.
  async answer() {
    for (;;) {
      const text = await this.next();
      if (!["selection.observed", "selection.screen", "veterans.snapshot"].includes(JSON.parse(text).type)) return text;
    }
  }

  // Whatever arrives within the quiet time; [] when nothing does.
  async drain(quiet = QUIET_MS) {
    const texts = [];
    for (;;) {
      try {
        texts.push(await this.next(quiet));
      } catch {
        return texts;
      }
    }
  }

  send(message) {
    const text = typeof message === "string" ? message : JSON.stringify(message);
    this.socket.send(text);
    return text;
  }
}

async function pair() {
  const bootstrap = new Connection(BRIDGE + "/corvantile/bootstrap", "corvantile.bootstrap.v1");
  await bootstrap.opened;
  const ticket = await bootstrap.next();
  const close = await bootstrap.closed;
  expect(close.code === 1000 && close.reason === "paired", "the bootstrap close", close);
  return { ticket, token: JSON.parse(ticket).payload.token };
}

async function session() {
  const { ticket, token } = await pair();
  const connection = new Connection(`${BRIDGE}/corvantile/v1?token=${token}`, "corvantile.v1");
  await connection.opened;
  return { connection, ticket, token };
}

// One HTTP request head on a plain socket: the status line the bridge answers with.
function rawHandshake(target, headers) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(PORT, HOST);
    let answer = "";
    socket.setEncoding("latin1");
    socket.on("connect", () => {
      const lines = [`GET ${target} HTTP/1.1`, `Host: ${ADDRESS}`, "Upgrade: websocket", "Connection: Upgrade",
                     "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", ...headers];
      socket.write(lines.join("\r\n") + "\r\n\r\n");
    });
    socket.on("data", (chunk) => { answer += chunk; });
    socket.on("error", reject);
    socket.on("close", () => resolve(answer.split("\r\n")[0]));
  });
}

// A session on a plain socket, to send a ping frame and to see every frame the bridge sends.
async function rawSession(token) {
  const socket = net.connect(PORT, HOST);
  await new Promise((resolve) => socket.on("connect", resolve));
  socket.write([`GET /corvantile/v1?token=${token} HTTP/1.1`, `Host: ${ADDRESS}`, "Upgrade: websocket",
                "Connection: Upgrade", "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                `Origin: ${ORIGIN}`, "Sec-WebSocket-Protocol: corvantile.v1"].join("\r\n") + "\r\n\r\n");
  let buffer = Buffer.alloc(0);
  let headDone = false;
  const frames = [];
  socket.on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    if (!headDone) {
      const end = buffer.indexOf("\r\n\r\n");
      if (end < 0) return;
      buffer = buffer.subarray(end + 4);
      headDone = true;
    }
    for (;;) {
      if (buffer.length < 2) return;
      let length = buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) { if (buffer.length < 4) return; length = buffer.readUInt16BE(2); offset = 4; }
      else if (length === 127) { if (buffer.length < 10) return; length = Number(buffer.readBigUInt64BE(2)); offset = 10; }
      if (buffer.length < offset + length) return;
      frames.push({ opcode: buffer[0] & 0x0f, payload: buffer.subarray(offset, offset + length).toString("utf8") });
      buffer = buffer.subarray(offset + length);
    }
  });
  const sendFrame = (opcode, text) => {
    const payload = Buffer.from(text);
    const mask = Buffer.from([0x12, 0x34, 0x56, 0x78]);
    const masked = Buffer.from(payload.map((byte, i) => byte ^ mask[i % 4]));
    socket.write(Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | payload.length]), mask, masked]));
  };
  return { socket, frames, sendFrame };
}

// ---- shaping examples ---------------------------------------------------------------------------

function expect(condition, what, detail) {
  if (!condition) throw new Error(what + (detail === undefined ? "" : ": " + JSON.stringify(detail)));
}

// Arrays cut to two elements and marked "…", as the document shows long records.
function abridged(value) {
  if (Array.isArray(value)) return value.length > 2 ? [...value.slice(0, 2).map(abridged), "…"] : value.map(abridged);
  if (value && typeof value === "object") return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, abridged(v)]));
  return value;
}

const fence = (language, text) => "```" + language + "\n" + text.replace(/\n$/, "") + "\n```";
const json = (text) => fence("json", text);
// A record with one member a line.
const pretty = (value) => fence("json", "{\n" + Object.entries(abridged(value))
  .map(([name, member]) => ` ${JSON.stringify(name)}: ${JSON.stringify(member)}`).join(",\n") + "\n}");
const exchange = (lines) => fence("json", lines.join("\n"));
const cell = (text) => text.replaceAll("|", "\\|");
const code = (text) => (text.includes("`") ? "`` " + text + " ``" : "`" + text + "`");

function table(header, rows) {
  return [`| ${header.join(" | ")} |`, `|${header.map(() => "---").join("|")}|`,
          ...rows.map((row) => `| ${row.map(cell).join(" | ")} |`)].join("\n");
}

// ---- the run ------------------------------------------------------------------------------------

const TRAINEE = { card_id: 101301, base_chara_id: 1013 };
const OWNED = { trained_chara_id: 1000, source: "owned" };
const RENTAL = { trained_chara_id: 40377102, owner_viewer_id: 305512098231, source: "rental" };

async function mainRun(simulator, examples) {
  const logged = (text) => simulator.line((line) => line === "plugin: [corvantile] connection ended: " + text,
                                          `the log line for "${text}"`);

  // Handshake refusals, each with what the plug-in logs.
  const { token: used } = await pair();
  const first = new Connection(`${BRIDGE}/corvantile/v1?token=${used}`, "corvantile.v1");
  await first.opened;
  first.socket.close(1000);
  await first.closed;
  const refusals = [
    ["page from another origin", "/corvantile/bootstrap", ["Origin: https://example.com", "Sec-WebSocket-Protocol: corvantile.bootstrap.v1"],
     "serve the page from `http://localhost:8787` or `https://tovrin.app`, exactly"],
    ["no Origin header (not a browser)", "/corvantile/bootstrap", ["Sec-WebSocket-Protocol: corvantile.bootstrap.v1"],
     "send the page's origin (a browser always does)"],
    ["no subprotocol: `new WebSocket(url)`", "/corvantile/bootstrap", [`Origin: ${ORIGIN}`],
     "`new WebSocket(url, \"corvantile.bootstrap.v1\")`, and `\"corvantile.v1\"` for the session"],
    ["ticket used before (or older than 30 s)", `/corvantile/v1?token=${used}`, [`Origin: ${ORIGIN}`, "Sec-WebSocket-Protocol: corvantile.v1"],
     "get a new ticket from the bootstrap path for every session"],
    ["path with a trailing slash", "/corvantile/bootstrap/", [`Origin: ${ORIGIN}`, "Sec-WebSocket-Protocol: corvantile.bootstrap.v1"],
     "the paths exactly as above"],
    ["the root path", "/", [`Origin: ${ORIGIN}`, "Sec-WebSocket-Protocol: corvantile.bootstrap.v1"], "the paths exactly as above"],
    ["another version's path", `/corvantile/v2?token=${"0".repeat(64)}`, [`Origin: ${ORIGIN}`, "Sec-WebSocket-Protocol: corvantile.v1"],
     "`/corvantile/v1?token=` and the ticket"],
  ];
  const refusalRows = [];
  for (const [what, target, headers, fix] of refusals) {
    const logLine = simulator.line((line) => line.startsWith("plugin: [corvantile] connection ended: "), `the log line for ${what}`);
    const status = await rawHandshake(target, headers);
    const text = (await logLine).text.slice("plugin: ".length);
    const shownTarget = target.replace(/token=[0-9a-f]{64}/, "token=…");
    refusalRows.push([what, code(shownTarget), status.replace("HTTP/1.1 ", ""), code(text), fix]);
  }
  examples.set("handshake-refusals", table(["Request", "Path", "Answer", "Plug-in log line", "Fix"], refusalRows));

  // A session: what comes first, without sending anything.
  const { connection: page, ticket } = await session();
  examples.set("pair-ticket", json(ticket));
  const hello = await page.next();
  examples.set("hello", json(hello));
  const snapshotText = await page.next();
  const snapshot = JSON.parse(snapshotText);
  expect(snapshot.type === "veterans.snapshot", "the second message", snapshot.type);
  const observedFirst = await page.next();
  const screenFirst = await page.next();
  examples.set("first-messages", fence("text", [hello, snapshotText, observedFirst, screenFirst]
    .map((text) => JSON.parse(text).type).join("\n")));
  examples.set("screen", json(screenFirst));

  const shape = JSON.parse(snapshotText);
  for (const name of ["trained_chara_array", "guest_chara_array", "trained_chara_favorite_array"]) {
    shape.payload[name] = [`… ${shape.payload[name].length} records`];
  }
  examples.set("snapshot", json(JSON.stringify(shape)));
  examples.set("veteran", pretty(snapshot.payload.trained_chara_array[0]));
  examples.set("guest-screen", pretty(snapshot.payload.guest_chara_array[0]));
  examples.set("favorite", json(JSON.stringify(snapshot.payload.trained_chara_favorite_array[0])));

  // The server's response arrives again while the screen is hidden: full guest records, until the
  // screen's own lists replace them.
  simulator.command("hide succession");
  await page.nextOf("selection.screen");
  simulator.command("guests reload");
  const reloaded = JSON.parse(await page.nextOf("veterans.snapshot"));
  const responseGuest = reloaded.payload.guest_chara_array[0];
  expect(responseGuest.nickname !== undefined && responseGuest._corvantile_event_rental === false, "a guest from the response", responseGuest);
  const eventGuest = reloaded.payload.guest_chara_array.find((guest) => guest._corvantile_source === "event_rental");
  expect(eventGuest._corvantile_event_rental === true, "an event-rental guest from the response", eventGuest);
  examples.set("guest-response", pretty(responseGuest));
  simulator.command("show succession");
  const screenAgain = JSON.parse(await page.nextOf("veterans.snapshot"));
  expect(screenAgain.payload.guest_chara_array[0]._corvantile_event_rental === undefined, "the screen's guests after show succession");

  // A browser message that can be refused, and the texts of protocol.error.
  const errors = [
    ['{"v":1,"type":"Hello"}', "`Hello` (a type in other letters)"],
    ['{"v":2,"type":"hello"}', null],
    ['{"v":1,"type":"hello","id":7}', null],
    ["not json", null],
    ['{"v":1,"type":"hello","payload":{"x":1}}', null],
    [JSON.stringify({ v: 1, type: "selection.plan", payload: { revision: 9, trainee: { card_id: 100201, base_chara_id: 1001 } } }),
     "a plan with `card_id` 100201 and `base_chara_id` 1001"],
    [JSON.stringify({ v: 1, type: "selection.plan", payload: { revision: 9, parents: { a: { trained_chara_id: 1000, source: "friend" } } } }),
     'a parent with `"source":"friend"`'],
    [JSON.stringify({ v: 1, type: "selection.plan", payload: { revision: 9, parents: { b: { trained_chara_id: 40377102, source: "rental" } } } }),
     "a rental parent without `owner_viewer_id`"],
    [JSON.stringify({ v: 1, type: "veterans.applied", payload: { revision: 0, parsed: 0, added: 0, updated: 0, removed: 0, total: 0 } }),
     "`veterans.applied` with `revision` 0"],
  ];
  const errorRows = [];
  for (const [sent, description] of errors) {
    page.send(sent);
    const answer = await page.answer();
    const message = JSON.parse(answer);
    expect(message.type === "protocol.error", "the answer to " + sent, message);
    if (errorRows.length === 0) examples.set("protocol-error", json(answer));
    errorRows.push([description ?? code(sent), code(message.payload.message)]);
  }
  examples.set("protocol-errors", table(["Sent", "`message`"], errorRows));

  // veterans.applied: checked, answered with nothing.
  const payload = reloaded.payload;
  const applied = page.send({ v: 1, type: "veterans.applied", payload: {
    revision: screenAgain.payload.revision, parsed: payload.trained_chara_array.length, added: payload.trained_chara_array.length,
    updated: 0, removed: 0, total: payload.trained_chara_array.length } });
  expect((await page.drain()).length === 0, "veterans.applied was answered");
  examples.set("veterans-applied", json(applied));

  // Plans: both parts selected, each with its own report.
  const plan = page.send({ v: 1, type: "selection.plan", payload: { revision: 1, trainee: TRAINEE, parents: { a: OWNED, b: RENTAL } } });
  examples.set("plan", json(plan));
  const reports = [];
  const observedTexts = [];
  const keep = (text) => {
    const type = JSON.parse(text).type;
    if (type === "selection.status") reports.push(text);
    if (type === "selection.observed") observedTexts.push(text);
    return type;
  };
  while (reports.length < 2) keep(await page.next());
  await new Promise((resolve) => setTimeout(resolve, 300));  // the observation follows the selection
  page.send({ v: 1, type: "hello" });
  while (keep(await page.next()) !== "hello.ok");
  const byTarget = Object.fromEntries(reports.map((text) => [JSON.parse(text).payload.target, text]));
  expect(reports.every((text) => JSON.parse(text).payload.state === "selected"), "the reports of the first plan", reports);
  examples.set("status-trainee", json(byTarget.trainee));
  examples.set("status-parents", json(byTarget.parents));
  expect(observedTexts.length > 0 && JSON.parse(observedTexts.at(-1)).payload.trainee.card_id === TRAINEE.card_id,
         "a selection.observed after the plan", observedTexts);
  examples.set("observed", json(observedTexts.at(-1)));

  // Parents as the bridge answers them.
  const parentCases = [
    ["an owned parent", { a: { trained_chara_id: 1003, source: "owned" }, b: null }],
    ["a rental with its owner", { a: null, b: RENTAL }],
    ["a rental of another owner", { a: { trained_chara_id: 1004, source: "owned" }, b: { ...RENTAL, owner_viewer_id: 211806734455 } }],
    ["a rental named as owned", { a: { trained_chara_id: 40377102, source: "owned" }, b: null }],
    ["an event rental", { a: null, b: { trained_chara_id: 90000101, owner_viewer_id: 900000000001, source: "event_rental" } }],
    ["a rental without an owner", { a: null, b: { trained_chara_id: 40377102, source: "rental" } }],
  ];
  const parentRows = [];
  let revision = 10;
  for (const [what, parents] of parentCases) {
    revision += 1;
    page.send({ v: 1, type: "selection.plan", payload: { revision, parents } });
    const answer = JSON.parse(await page.answer());
    if (answer.type === "protocol.error") {
      parentRows.push([what, "`protocol.error`", code(answer.payload.message), "nothing changed"]);
      continue;
    }
    expect(answer.type === "selection.status", "the answer for " + what, answer);
    simulator.command("state");
    const state = (await simulator.line((line) => line.startsWith("state: "), "the state line")).text;
    const slotA = state.match(/parent a=([^;]*)/)[1];
    parentRows.push([what, code(answer.payload.state), answer.payload.reason ? code(answer.payload.reason) : "",
                     `slot a: ${slotA}`]);
  }
  examples.set("parent-reasons", table(["Parents planned", "Answer", "`reason` or `message`", "The game afterwards"], parentRows));

  // Withdrawing, then a lower revision.
  const withdraw = page.send({ v: 1, type: "selection.plan", payload: { revision: 40, trainee: null, parents: null } });
  examples.set("withdraw", exchange([">> " + withdraw, "<< " + await page.nextOf("selection.status"), "<< " + await page.nextOf("selection.status")]));
  const stale = page.send({ v: 1, type: "selection.plan", payload: { revision: 39, trainee: { card_id: 100201, base_chara_id: 1002 } } });
  examples.set("stale", exchange([">> " + stale, "<< " + await page.nextOf("selection.status")]));

  // The largest snapshot: a roster over it is not sent at all.
  simulator.command("roster reload 6000");
  const refusedLine = await simulator.line((line) => line.includes("larger than bridge limit"), "the refused roster");
  expect((await page.drain()).every((text) => JSON.parse(text).type !== "veterans.snapshot"), "a snapshot over the limit was sent");
  examples.set("roster-over-limit", fence("text", refusedLine.text.slice("plugin: ".length)));
  simulator.command("roster reload 40");
  await page.nextOf("veterans.snapshot");
  page.socket.close(1000);
  await page.closed;

  // Keep-alive: the bridge answers a ping and sends none of its own.
  const { token } = await pair();
  const raw = await rawSession(token);
  await new Promise((resolve) => setTimeout(resolve, 300));
  raw.sendFrame(0x9, "are you there");
  await new Promise((resolve) => setTimeout(resolve, 1_500));
  const pongs = raw.frames.filter((frame) => frame.opcode === 0xa);
  const pings = raw.frames.filter((frame) => frame.opcode === 0x9);
  expect(pongs.length === 1 && pongs[0].payload === "are you there" && pings.length === 0, "the keep-alive", raw.frames);
  examples.set("keep-alive", fence("text", `>> ping "are you there"\n<< pong "${pongs[0].payload}"`));
  raw.socket.destroy();

  // The same through the client library in Node.
  const bridge = new CorvantileBridge({ WebSocket: PageWebSocket });
  const helloOfClient = await bridge.connect();
  const result = await bridge.sendPlan({ trainee: { card_id: 100201 } });
  expect(helloOfClient.capabilities.length === 6 && result.revision === 1 && result.trainee.state === "selected",
         "the client library in Node", result);
  bridge.close();
}

async function versionTwoRun(simulator, examples) {
  const { connection: page } = await session();
  const first = [await page.next(), await page.next()];
  first.push(...await page.drain());
  const types = first.map((text) => JSON.parse(text).type);
  expect(types.includes("selection.screen"), "selection.screen on a version-2 host", types);
  examples.set("v2-first-messages", exchange(first.map((text) => {
    const message = JSON.parse(text);
    if (message.type !== "veterans.snapshot") return "<< " + text;
    return `<< {"v":1,"type":"veterans.snapshot","payload":{"revision":${message.payload.revision},…}}`;
  })));
  const plan = page.send({ v: 1, type: "selection.plan", payload: { revision: 1, trainee: TRAINEE, parents: { a: OWNED, b: RENTAL } } });
  const answers = [await page.next(), ...await page.drain()];
  expect(answers.length === 1, "one answer to an incompatible plan", answers);
  examples.set("status-incompatible", exchange([">> " + plan, "<< " + answers[0]]));

  const bridge = new CorvantileBridge({ WebSocket: PageWebSocket });
  page.socket.close(1000);
  await page.closed;
  await bridge.connect();
  const refused = await bridge.sendPlan({ trainee: { card_id: 101301 } }).then(() => null, (error) => error);
  expect(refused?.reason === "capability_unavailable", "the client library's capability check", refused?.message);
  examples.set("client-capability", fence("text", `message: ${refused.message}\nhint: ${refused.hint}`));
  bridge.close();
}

async function examplesOf(command) {
  const examples = new Map();
  const output = [];
  for (const [extra, run] of [[[], mainRun], [["--v2"], versionTwoRun]]) {
    const simulator = new Simulator([...command, "--no-page", ...extra], output);
    try {
      await simulator.ready;
      await run(simulator, examples);
    } catch (error) {
      await simulator.stop().catch(() => {});
      error.message += "\n--- simulator output ---\n" + output.join("\n");
      throw error;
    }
    await simulator.stop();
  }
  return examples;
}

// ---- the document -------------------------------------------------------------------------------

const MARKED = /<!-- example: ([a-z0-9-]+) -->\n([\s\S]*?)\n?<!-- \/example -->/g;
const comparable = (text) => text.replace(/[0-9a-f]{64}/g, "<ticket>");

async function main(argv) {
  const separator = argv.indexOf("--");
  const [mode, document] = argv.slice(0, separator);
  const command = argv.slice(separator + 1);
  if (separator < 0 || !["--check", "--write"].includes(mode) || !document || command.length === 0) {
    throw new Error("usage: protocol_examples.mjs --check|--write <document> -- <simulator command...>");
  }
  const examples = await examplesOf(command);
  const text = readFileSync(document, "utf8");
  const named = new Set();
  const differing = [];
  const updated = text.replace(MARKED, (whole, name, shown) => {
    named.add(name);
    const made = examples.get(name);
    if (made === undefined) {
      differing.push(`${name}: the run makes no such example`);
      return whole;
    }
    if (comparable(shown) !== comparable(made)) differing.push(`${name}: the document shows\n${shown}\nthe run gives\n${made}`);
    return `<!-- example: ${name} -->\n${made}\n<!-- /example -->`;
  });
  for (const name of examples.keys()) {
    if (!named.has(name)) differing.push(`${name}: the document does not show it`);
  }
  if (mode === "--write") {
    writeFileSync(document, updated);
    console.log(`${document}: ${examples.size} examples written`);
    return differing.some((line) => line.includes("does not show") || line.includes("no such example")) ? 1 : 0;
  }
  if (differing.length) {
    console.error(`FAIL: ${document} differs from a run of the simulator (node tools/docs/protocol_examples.mjs --write ...):\n\n` +
                  differing.join("\n\n"));
    return 1;
  }
  console.log(`${document}: all ${examples.size} examples match a run of the simulator`);
  return 0;
}

process.exitCode = await main(process.argv.slice(2));
