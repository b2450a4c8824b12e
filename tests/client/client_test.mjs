// The client library against a scripted bridge in Node: the timing of its reconnection, its stop on
// close 4001, which answer settles a plan, and the errors a page developer reads. The browser test
// runs it against the real bridge; this one reaches the cases a live bridge makes slow or rare.
//
//   node --test tests/client/client_test.mjs
import assert from "node:assert/strict";
import { mock, test } from "node:test";
import { CorvantileBridge, CorvantileBridgeError } from "../../clients/js/corvantile-bridge.js";

const ALL_CAPABILITIES = ["veterans.snapshot.v1", "selection.trainee.v1", "selection.parents.v1",
                          "selection.parents.rental.v1", "selection.observed.v1", "selection.screen.v1"];
const hello = (capabilities = ALL_CAPABILITIES, version = 1) => ({
  v: 1, type: "hello",
  payload: { server: "corvantile-companion", plugin_version: "0.3.9", protocol: version, protocol_version: version, capabilities },
});

const later = (step) => setImmediate(step);
// Long enough for a pairing's events to run their course.
const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
};

// A bridge as the sockets see it. `reachable` false refuses every connection; each session socket is
// kept in `sessions` so a test can speak for the bridge.
function scriptedBridge() {
  const bridge = { reachable: true, errorOnly: false, helloMessage: hello(), sessions: [], attempts: 0 };
  class ScriptedSocket extends EventTarget {
    constructor(url, protocol) {
      super();
      this.url = url;
      this.protocol = protocol;
      this.sent = [];
      this.closedWith = null;
      bridge.attempts += 1;
      // A browser dispatches each event in a task of its own.
      later(() => {
        if (!bridge.reachable) {
          this.dispatchEvent(new Event("error"));
          if (!bridge.errorOnly) this.finish(1006, "");  // Node's own WebSocket sends no close here
          return;
        }
        this.dispatchEvent(new Event("open"));
        if (url.endsWith("/corvantile/bootstrap")) {
          later(() => {
            this.receive({ v: 1, type: "pair.ticket", payload: { token: "a".repeat(64), port: 17823, expires_in_ms: 30000 } });
            later(() => this.finish(1000, "paired"));
          });
        } else {
          bridge.sessions.push(this);
          later(() => this.receive(bridge.helloMessage));
        }
      });
    }
    receive(message) { this.dispatchEvent(Object.assign(new Event("message"), { data: JSON.stringify(message) })); }
    send(text) { this.sent.push(JSON.parse(text)); }
    close(code) { this.closedWith = code ?? 1005; }
    finish(code, reason) { this.dispatchEvent(Object.assign(new Event("close"), { code, reason })); }
  }
  bridge.WebSocket = ScriptedSocket;
  return bridge;
}


function record(client) {
  const events = [];
  for (const type of ["state", "status", "error", "snapshot", "screen"]) {
    client.addEventListener(type, (event) => events.push({ type, ...event.detail }));
  }
  return events;
}

// Connects, drops the session with nothing listening and lets `retries` attempts fail (with mocked
// timers); `waits` gives the wait before each attempt as the state events announced it.
async function failedRetries(options, retries) {
  const bridge = scriptedBridge();
  const client = new CorvantileBridge({ ...options, WebSocket: bridge.WebSocket });
  const events = record(client);
  await client.connect();
  bridge.reachable = false;
  bridge.sessions.at(-1).finish(1006, "");
  const waits = () => events.filter((e) => e.type === "state" && e.state === "reconnecting").map((e) => e.retryInMs);
  for (let i = 0; i < retries; i++) {
    await settle();
    mock.timers.tick(waits().at(-1));
    await settle();
  }
  return { bridge, client, waits };
}

test("a dropped session is paired again after 1 s, doubling to 30 s, and the wait starts at 1 s again once paired", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const { bridge, client, waits } = await failedRetries({}, 7);
    assert.deepEqual(waits(), [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);

    bridge.reachable = true;
    mock.timers.tick(30000);
    await settle();
    await settle();
    assert.equal(client.state, "connected");
    bridge.sessions.at(-1).finish(1006, "");
    assert.equal(waits().at(-1), 1000);
    client.close();
    assert.equal(client.state, "closed");
  } finally {
    mock.timers.reset();
  }
});

test("a socket that fires only error, as Node's own does, ends: connect() settles and reconnection goes on", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const { bridge, client, waits } = await failedRetries({}, 0);
    bridge.errorOnly = true;
    await settle();
    mock.timers.tick(waits().at(-1));
    await settle();
    assert.deepEqual(waits(), [1000, 2000], "the failed attempt was not followed by another");
    await assert.rejects(client.connect(), { reason: "unreachable" });
    assert.equal(client.state, "reconnecting");
    client.close();
  } finally {
    mock.timers.reset();
  }
});

test("closed as replaced by a newer page, the client stops and says so", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const bridge = scriptedBridge();
    const client = new CorvantileBridge({ WebSocket: bridge.WebSocket });
    const events = record(client);
    await client.connect();
    const plan = client.sendPlan({ trainee: { card_id: 101301 } });
    bridge.sessions.at(-1).finish(4001, "replaced by a newer connection");
    await assert.rejects(plan, { reason: "replaced" });
    const attempts = bridge.attempts;
    mock.timers.tick(120_000);
    await settle();
    assert.equal(bridge.attempts, attempts, "it paired again by itself");
    assert.equal(client.state, "replaced");
    const replaced = events.find((e) => e.type === "state" && e.state === "replaced");
    assert.equal(replaced.code, 4001);
    assert.equal(replaced.reason, "replaced by a newer connection");
    await assert.rejects(client.sendPlan({ trainee: { card_id: 101301 } }), { reason: "not_connected" });
  } finally {
    mock.timers.reset();
  }
});

test("plans are numbered 1, 2, 3 across reconnections and settle on their reports", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const bridge = scriptedBridge();
    const client = new CorvantileBridge({ WebSocket: bridge.WebSocket });
    await client.connect();
    let session = bridge.sessions.at(-1);

    // Both parts: settled once each part has its report.
    const both = client.sendPlan({ trainee: { card_id: 101301 }, parents: { a: { trained_chara_id: 1000, source: "owned" } } });
    assert.deepEqual(session.sent.map((m) => m.type), ["selection.plan", "hello"]);
    assert.deepEqual(session.sent[0].payload, {
      revision: 1, trainee: { card_id: 101301, base_chara_id: 1013 }, parents: { a: { trained_chara_id: 1000, source: "owned" }, b: null },
    });
    session.receive({ ...hello(), type: "hello.ok" });
    const trainee = { revision: 1, target: "trainee", state: "selected", base_chara_id: 1013, card_id: 101301 };
    session.receive({ v: 1, type: "selection.status", payload: trainee });
    const parents = { revision: 1, target: "parents", state: "not_owned", reason: "parent_b_not_owned" };
    session.receive({ v: 1, type: "selection.status", payload: parents });
    assert.deepEqual(await both, { revision: 1, trainee, parents });

    // Refused by the bridge before its hello.ok: rejected with the bridge's text.
    const refused = client.sendPlan({ parents: { a: { trained_chara_id: 1000, source: "owned" } } });
    session.receive({ v: 1, type: "protocol.error", payload: { message: "card_id must match base_chara_id" } });
    await assert.rejects(refused, (error) => error.reason === "protocol_error" &&
      error.bridgeMessage === "card_id must match base_chara_id" && error.hint.includes("plan revision 2"));

    // Dropped before its report, then numbered on after the reconnection.
    const dropped = client.sendPlan({ trainee: { card_id: 100201 } });
    session.finish(1006, "");
    await assert.rejects(dropped, { reason: "disconnected" });
    mock.timers.tick(1000);
    await settle();
    await settle();
    session = bridge.sessions.at(-1);
    assert.equal(client.state, "connected");
    const again = client.sendPlan({ trainee: null });
    assert.equal(session.sent[0].payload.revision, 4);
    session.receive({ v: 1, type: "selection.status", payload: { revision: 4, target: "trainee", state: "cleared" } });
    assert.equal((await again).trainee.state, "cleared");

    // The incompatible report answers every part of its plan.
    const incompatible = client.sendPlan({ trainee: { card_id: 101301 }, parents: null });
    const refusal = { revision: 5, state: "incompatible", reason: "capability_unavailable", unavailable_capabilities: ["selection.trainee.v1"] };
    session.receive({ v: 1, type: "selection.status", payload: refusal });
    assert.deepEqual(await incompatible, { revision: 5, trainee: refusal, parents: refusal });
    client.close();
  } finally {
    mock.timers.reset();
  }
});

test("a plan waiting for the succession screen is reported pending", async () => {
  const bridge = scriptedBridge();
  const client = new CorvantileBridge({ WebSocket: bridge.WebSocket });
  const events = record(client);
  await client.connect();
  const session = bridge.sessions.at(-1);
  session.receive({ v: 1, type: "selection.screen", payload: { active: false } });
  const plan = client.sendPlan({ trainee: { card_id: 101301 }, parents: null });
  assert.deepEqual(events.filter((e) => e.type === "status"),
                   [{ type: "status", revision: 1, target: "trainee", state: "pending", reason: "succession_screen_not_shown" }]);
  session.receive({ v: 1, type: "selection.status", payload: { revision: 1, target: "parents", state: "cleared" } });
  session.receive({ v: 1, type: "selection.screen", payload: { active: true } });
  session.receive({ v: 1, type: "selection.status", payload: { revision: 1, target: "trainee", state: "selected" } });
  assert.equal((await plan).trainee.state, "selected");

  // The screen closing under a plan not yet applied says so too.
  const unapplied = client.sendPlan({ parents: { a: { trained_chara_id: 1000, source: "owned" } } });
  session.receive({ v: 1, type: "selection.screen", payload: { active: false } });
  assert.deepEqual(events.filter((e) => e.type === "status" && e.state === "pending").at(-1),
                   { type: "status", revision: 2, target: "parents", state: "pending", reason: "succession_screen_not_shown" });
  client.close();
  await assert.rejects(unapplied, { reason: "closed" });
});

test("what a page developer is told", async (t) => {
  const connected = (plan) => async (client) => {
    await client.connect();
    return client.sendPlan(plan);
  };
  const rental = (member) => ({ trained_chara_id: 40377102, source: "rental", owner_viewer_id: 305512098231, ...member });
  // `message` is for the page's user, `hint` for its developer.
  const cases = [
    {
      name: "no plug-in listening",
      prepare: (bridge) => { bridge.reachable = false; },
      run: (client) => client.connect(),
      reason: "unreachable",
      message: ["Cannot reach the game", "local network"],
      hint: ["nothing answered at ws://127.0.0.1:17823/corvantile/bootstrap", "scripts/sim",
             "https://tovrin.app and http://localhost:8787", "local network"],
    },
    {
      name: "another protocol version",
      prepare: (bridge) => { bridge.helloMessage = hello(ALL_CAPABILITIES, 2); },
      run: (client) => client.connect(),
      reason: "protocol_version",
      message: ["does not work with Corvantile Companion 0.3.9"],
      hint: ["speaks bridge protocol 2; this client (corvantile-bridge 0.3.9) speaks 1"],
    },
    {
      name: "a capability the plug-in does not offer",
      prepare: (bridge) => { bridge.helloMessage = hello(["veterans.snapshot.v1"]); },
      run: connected({ parents: { b: { trained_chara_id: 7, owner_viewer_id: 9, source: "rental" } } }),
      reason: "capability_unavailable",
      message: ["cannot choose the parents here; nothing was sent"],
      hint: ["does not offer selection.parents.v1, selection.parents.rental.v1", "nothing was sent"],
      sentNothing: true,
    },
    ...[
      [{ revision: 7, trainee: null }, "a plan has only trainee and parents, not \"revision\" (the client numbers revisions itself)"],
      [{}, "a plan needs a trainee or parents (null withdraws that part)"],
      [{ trainee: { card_id: 0 } }, "trainee.card_id must be a positive whole number, not 0"],
      [{ trainee: { card_id: 101301, base_chara_id: 1001 } }, "trainee.base_chara_id must be card_id divided by 100 (1013), not 1001"],
      [{ parents: { a: { trained_chara_id: 1.5, source: "owned" } } }, "parents.a.trained_chara_id must be a positive whole number, not 1.5"],
      [{ parents: { b: { trained_chara_id: 7, source: "friend" } } }, "parents.b.source must be \"owned\", \"rental\" or \"event_rental\", not \"friend\""],
      [{ parents: { b: rental({ owner_viewer_id: undefined }) } }, "parents.b.owner_viewer_id must be a positive whole number"],
      [{ parents: { a: rental({ source: "event_rental", owner_viewer_id: 0 }) } }, "parents.a.owner_viewer_id must be a positive whole number (the event_rental guest's _corvantile_owner_viewer_id), not 0"],
      [{ parents: { a: rental({ owner_viewer_id: "305512098231" }) } }, "parents.a.owner_viewer_id must be a positive whole number"],
      [{ parents: { a: { trained_chara_id: 7, source: "owned", owner_viewer_id: 1.5 } } }, "parents.a.owner_viewer_id must be a whole number or null, not 1.5"],
      [{ parents: { a_trained_chara_id: 7 } }, "parents has no member \"a_trained_chara_id\" (it takes a, b)"],
      [{ parents: { a: rental({ name: "x" }) } }, "parents.a has no member \"name\""],
    ].map(([plan, says]) => ({
      name: `the plan ${JSON.stringify(plan)}`,
      prepare: () => {},
      run: connected(plan),
      reason: "invalid_plan",
      message: [says],
      hint: ["nothing was sent"],
      sentNothing: true,
    })),
    {
      name: "reconnection delays that cannot work",
      prepare: () => {},
      run: async (client) => client,
      options: { reconnect: { firstDelayMs: 5000, maxDelayMs: 1000 } },
      reason: "invalid_options",
      message: ["reconnect.maxDelayMs (1000) is below reconnect.firstDelayMs (5000)"],
      hint: [],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const bridge = scriptedBridge();
      c.prepare(bridge);
      let client = null;
      const error = await (async () => {
        client = new CorvantileBridge({ ...c.options, WebSocket: bridge.WebSocket });
        return c.run(client);
      })().then(() => null, (e) => e);
      assert.ok(error instanceof CorvantileBridgeError, "no CorvantileBridgeError: " + error);
      assert.equal(error.reason, c.reason);
      for (const words of c.message) assert.ok(error.message.includes(words), `"${error.message}" does not say "${words}"`);
      for (const words of c.hint) assert.ok(error.hint.includes(words), `hint "${error.hint}" does not say "${words}"`);
      if (c.sentNothing) assert.deepEqual(bridge.sessions.at(-1).sent, []);
      client?.close();
    });
  }
});

test("reconnection: delays as asked, or none", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const { bridge, client, waits } = await failedRetries({ reconnect: { firstDelayMs: 250, maxDelayMs: 1500 } }, 4);
    assert.deepEqual(waits(), [250, 500, 1000, 1500, 1500]);
    client.close();

    bridge.reachable = true;
    const once = new CorvantileBridge({ WebSocket: bridge.WebSocket, reconnect: false });
    const onceEvents = record(once);
    await once.connect();
    const attempts = bridge.attempts;
    bridge.sessions.at(-1).finish(1006, "");
    mock.timers.tick(60_000);
    await settle();
    assert.equal(once.state, "closed");
    assert.equal(bridge.attempts, attempts, "it paired again");
    assert.equal(onceEvents.filter((e) => e.type === "state").at(-1).code, 1006);
  } finally {
    mock.timers.reset();
  }
});

test("requestSnapshot() and whenConnected()", async () => {
  const bridge = scriptedBridge();
  const client = new CorvantileBridge({ WebSocket: bridge.WebSocket });
  await assert.rejects(client.requestSnapshot(), { reason: "not_connected" });
  const waited = client.whenConnected();
  await client.connect();
  assert.equal((await waited).server, "corvantile-companion");
  const session = bridge.sessions.at(-1);

  // Answered with the snapshot; before the game has delivered any, only the hello.ok comes back.
  const requested = client.requestSnapshot();
  assert.deepEqual(session.sent.map((m) => [m.type, m.payload]), [["veterans.request", null], ["hello", undefined]]);
  session.receive({ v: 1, type: "veterans.snapshot", payload: { revision: 4, trained_chara_array: [{ trained_chara_id: 1 }],
                                                                guest_chara_array: [], guest_sources: {} } });
  session.receive({ ...hello(), type: "hello.ok" });
  assert.equal((await requested).revision, 4);
  const none = client.requestSnapshot();
  session.receive({ ...hello(), type: "hello.ok" });
  assert.equal(await none, null);

  // A drop fails a request still waiting; close() fails a wait for the connection.
  const dropped = client.requestSnapshot();
  session.finish(1006, "");
  await assert.rejects(dropped, { reason: "disconnected" });
  const never = client.whenConnected();
  client.close();
  await assert.rejects(never, { reason: "closed" });
});

test("the declarations name every reason and capability the plug-in gives", async () => {
  const { readFileSync, readdirSync } = await import("node:fs");
  const root = new URL("../../", import.meta.url);
  const declarations = readFileSync(new URL("clients/js/corvantile-bridge.d.ts", root), "utf8");
  const sources = ["src/selection", "src/bridge"].flatMap((folder) =>
    readdirSync(new URL(folder, root)).map((name) => readFileSync(new URL(`${folder}/${name}`, root), "utf8")));
  const named = (pattern) => new Set(sources.flatMap((text) => [...text.matchAll(pattern)].map((match) => match[1])));
  const reasons = named(/REASON_[A-Z_]+ = "([a-z_]+)"/g);
  const capabilities = named(/"([a-z]+(?:\.[a-z]+)+\.v1)"/g);
  capabilities.delete("corvantile.bootstrap.v1");
  assert.ok(reasons.size > 20 && capabilities.size === 6, `found ${reasons.size} reasons, ${capabilities.size} capabilities`);
  for (const name of [...reasons, ...capabilities]) assert.ok(declarations.includes(`"${name}"`), `corvantile-bridge.d.ts does not name "${name}"`);
});
