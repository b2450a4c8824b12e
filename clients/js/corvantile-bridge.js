// Client of the Corvantile Companion bridge: the WebSocket server the plug-in runs inside the game on
// 127.0.0.1:17823. It pairs (a one-time ticket from the bootstrap path, then the session), checks the
// plug-in's hello, parses every message once, checks, numbers and sends selection plans and tells
// which report ends each of them, and pairs again by itself when the game quits or restarts.
//
// One ES module without dependencies: browsers load it as it is and bundlers take it as it is; Node
// passes a WebSocket constructor (see the `WebSocket` option). docs/protocol.md describes the
// protocol underneath.

export const DEFAULT_URL = "ws://127.0.0.1:17823";
export const PROTOCOL_VERSION = 1;
export const BOOTSTRAP_PATH = "/corvantile/bootstrap";
export const SESSION_PATH = "/corvantile/v1";
export const BOOTSTRAP_SUBPROTOCOL = "corvantile.bootstrap.v1";
export const SESSION_SUBPROTOCOL = "corvantile.v1";

// The plug-in version this client comes with (package.json and the plug-in carry the same).
const CLIENT_VERSION = "0.3.9";

export const CAPABILITIES = Object.freeze({
  snapshot: "veterans.snapshot.v1",
  trainee: "selection.trainee.v1",
  parents: "selection.parents.v1",
  rentalParents: "selection.parents.rental.v1",
  observed: "selection.observed.v1",
  screen: "selection.screen.v1",
});

// The close code and reason of a session that a newer page took over; such a page must not pair
// again by itself, or two tabs would take the session from each other in turn.
export const REPLACED_CLOSE_CODE = 4001;

const DEFAULT_RECONNECT = Object.freeze({ firstDelayMs: 1000, maxDelayMs: 30000 });
const NORMAL_CLOSE = 1000;
const ABNORMAL_CLOSE = 1006;
const PARENT_SOURCES = ["owned", "rental", "event_rental"];
const BORROWED_SOURCES = ["rental", "event_rental"];
const INT32_MAX = 2 ** 31 - 1;
const ORIGINS_HINT = "the bridge admits pages only from https://tovrin.app and http://localhost:8787 " +
  "(exactly these texts: http://127.0.0.1:8787 is refused)";

// Why an operation failed, as `error.reason`. `message` is for the page's user, `hint` tells the
// page's developer what happened and what to change.
export class CorvantileBridgeError extends Error {
  constructor(reason, message, hint, details = {}) {
    super(message);
    this.name = "CorvantileBridgeError";
    this.reason = reason;
    this.hint = hint;
    Object.assign(this, details);
  }
}

function unreachable(url) {
  return new CorvantileBridgeError(
    "unreachable",
    "Cannot reach the game: start it with Corvantile Companion and try again. If it is running, allow " +
      "this page to reach your local network in the browser's site settings.",
    `nothing answered at ${url}${BOOTSTRAP_PATH}: start the game with the plug-in (or scripts/sim); ` +
      `${ORIGINS_HINT}; a page on a public https origin also needs the browser's permission to reach the local network`);
}

function sessionRefused(url) {
  return new CorvantileBridgeError(
    "session_refused", "The game refused the connection. Try again.",
    `the plug-in at ${url} issued a pair ticket but refused the session; its log line ` +
      "\"[corvantile] connection ended: ...\" names the cause");
}

function noTicket(url, what) {
  return new CorvantileBridgeError(
    "no_ticket", "Something other than the game answered. Try again once the game is running.",
    `the bootstrap connection to ${url} ${what}: is it the plug-in's bridge?`);
}

function dropped(why) {
  return new CorvantileBridgeError(
    "disconnected", "The connection to the game ended before the game answered. Try again once connected.",
    `the connection ended (${why}) before the plug-in answered; it drops unfinished plans: send the plan again once connected`);
}

function closedByPage(what) {
  return new CorvantileBridgeError("closed", "The connection to the game was closed.",
                                   `the page called bridge.close()${what}`);
}

function invalidPlan(check) {
  return new CorvantileBridgeError(
    "invalid_plan", check, "the plan was checked before sending and nothing was sent; docs/protocol.md " +
      "(selection.plan) lists what each part takes");
}

function invalidOptions(check) {
  return new CorvantileBridgeError("invalid_options", `new CorvantileBridge(): ${check}`,
                                   `new CorvantileBridge(): ${check}`);
}

// One pairing under way: the sockets it opened and the waits on them, so that close() ends all of
// it at once and a connect() right after starts afresh.
class Attempt {
  constructor() {
    this.abandonedWith = null;
    this.sockets = new Set();
    this.waits = new Set();
  }

  abandon(error) {
    this.abandonedWith = error;
    // The waits first: closing a socket that is still connecting may fire its "error" at once.
    for (const reject of this.waits) reject(error);
    this.waits.clear();
    for (const socket of this.sockets) closeQuietly(socket);
    this.sockets.clear();
  }

  // Settles with the socket's first event among `events`: "open" and "message" resolve, "close"
  // and "error" reject with `failure`. Node's own WebSocket fires only "error" (no "close") when
  // nothing listens or the handshake is refused, so "error" alone ends the socket too.
  wait(socket, resolvingEvent, failure) {
    return new Promise((resolve, reject) => {
      if (this.abandonedWith) {
        reject(this.abandonedWith);
        return;
      }
      const events = [resolvingEvent, "close", "error"];
      const done = (event) => {
        for (const type of events) socket.removeEventListener(type, done);
        this.waits.delete(failed);
        if (event.type === resolvingEvent) {
          resolve(event);
        } else {
          this.sockets.delete(socket);
          closeQuietly(socket);
          reject(failure);
        }
      };
      const failed = (error) => {
        for (const type of events) socket.removeEventListener(type, done);
        reject(error);
      };
      this.waits.add(failed);
      for (const type of events) socket.addEventListener(type, done);
    });
  }

  async open(WebSocketClass, url, protocol, failure) {
    let socket;
    try {
      socket = new WebSocketClass(url, protocol);
    } catch (error) {
      throw new CorvantileBridgeError("invalid_url", "The page cannot connect to the game.",
                                      `cannot open ${url}: ${error.message}`);
    }
    this.sockets.add(socket);
    await this.wait(socket, "open", failure);
    return socket;
  }

  async message(socket, failure) {
    return (await this.wait(socket, "message", failure)).data;
  }
}

function closeQuietly(socket, code) {
  try {
    socket.close(code);
  } catch {
    // a socket still connecting may refuse a code; it is given up either way
  }
}

function parseMessage(text) {
  try {
    const message = JSON.parse(text);
    if (message && typeof message === "object" && typeof message.type === "string") return message;
  } catch {
    // reported below
  }
  return null;
}

function isFilledParents(parents) {
  return parents != null && (parents.a != null || parents.b != null);
}

function describeParts(plan) {
  return [plan.trainee !== undefined ? "trainee" : null, plan.parents !== undefined ? "parents" : null].filter(Boolean);
}

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const isId = (value) => Number.isInteger(value) && value > 0 && value <= INT32_MAX;
const shown = (value) => (value === undefined ? "left out" : JSON.stringify(value));

function refuseUnknownMembers(value, allowed, where) {
  for (const name of Object.keys(value)) {
    if (!allowed.includes(name)) {
      throw invalidPlan(`${where} has no member "${name}" (it takes ${allowed.join(", ")})`);
    }
  }
}

// A parent slot as the plug-in reads it, refused here with the slot's and member's name.
function checkedParent(parent, slot) {
  const where = `parents.${slot}`;
  if (parent === null || parent === undefined) return null;
  if (!isObject(parent)) throw invalidPlan(`${where} must be a parent object or null, not ${shown(parent)}`);
  refuseUnknownMembers(parent, ["trained_chara_id", "source", "owner_viewer_id"], where);
  const { trained_chara_id: id, source, owner_viewer_id: owner } = parent;
  if (!isId(id)) throw invalidPlan(`${where}.trained_chara_id must be a positive whole number, not ${shown(id)}`);
  if (!PARENT_SOURCES.includes(source)) {
    throw invalidPlan(`${where}.source must be "owned", "rental" or "event_rental", not ${shown(source)}`);
  }
  if (BORROWED_SOURCES.includes(source)) {
    if (!Number.isSafeInteger(owner) || owner <= 0) {
      throw invalidPlan(`${where}.owner_viewer_id must be a positive whole number (the ${source} guest's ` +
                        `_corvantile_owner_viewer_id), not ${shown(owner)}`);
    }
    return { trained_chara_id: id, source, owner_viewer_id: owner };
  }
  if (owner !== undefined && owner !== null && !Number.isSafeInteger(owner)) {
    throw invalidPlan(`${where}.owner_viewer_id must be a whole number or null, not ${shown(owner)}`);
  }
  return owner === undefined ? { trained_chara_id: id, source } : { trained_chara_id: id, source, owner_viewer_id: owner };
}

// The payload of a plan without its revision, or an invalid_plan error naming what is wrong.
function planPayload(plan) {
  if (!isObject(plan)) throw invalidPlan(`a plan is an object with trainee or parents, not ${shown(plan)}`);
  for (const name of Object.keys(plan)) {
    if (name !== "trainee" && name !== "parents") {
      throw invalidPlan(`a plan has only trainee and parents, not "${name}" (the client numbers revisions itself)`);
    }
  }
  const payload = {};
  if (plan.trainee !== undefined) {
    if (plan.trainee === null) {
      payload.trainee = null;
    } else {
      if (!isObject(plan.trainee)) throw invalidPlan(`trainee must be { card_id } or null, not ${shown(plan.trainee)}`);
      refuseUnknownMembers(plan.trainee, ["card_id", "base_chara_id"], "trainee");
      const card = plan.trainee.card_id;
      if (!isId(card)) throw invalidPlan(`trainee.card_id must be a positive whole number, not ${shown(card)}`);
      const base = plan.trainee.base_chara_id ?? Math.floor(card / 100);
      if (base !== Math.floor(card / 100)) {
        throw invalidPlan(`trainee.base_chara_id must be card_id divided by 100 (${Math.floor(card / 100)}), not ${shown(base)}`);
      }
      payload.trainee = { card_id: card, base_chara_id: base };
    }
  }
  if (plan.parents !== undefined) {
    if (plan.parents === null) {
      payload.parents = null;
    } else {
      if (!isObject(plan.parents)) throw invalidPlan(`parents must be { a, b } or null, not ${shown(plan.parents)}`);
      refuseUnknownMembers(plan.parents, ["a", "b"], "parents");
      payload.parents = { a: checkedParent(plan.parents.a, "a"), b: checkedParent(plan.parents.b, "b") };
    }
  }
  if (payload.trainee === undefined && payload.parents === undefined) {
    throw invalidPlan("a plan needs a trainee or parents (null withdraws that part)");
  }
  return payload;
}

function reconnectDelays(option) {
  if (option === false) return null;
  if (option === undefined || option === true) return DEFAULT_RECONNECT;
  if (!isObject(option)) throw invalidOptions(`reconnect is false or { firstDelayMs, maxDelayMs }, not ${shown(option)}`);
  const delays = { ...DEFAULT_RECONNECT, ...option };
  for (const name of ["firstDelayMs", "maxDelayMs"]) {
    if (!Number.isFinite(delays[name]) || delays[name] <= 0) {
      throw invalidOptions(`reconnect.${name} must be a positive number of milliseconds, not ${shown(delays[name])}`);
    }
  }
  if (delays.maxDelayMs < delays.firstDelayMs) {
    throw invalidOptions(`reconnect.maxDelayMs (${delays.maxDelayMs}) is below reconnect.firstDelayMs (${delays.firstDelayMs})`);
  }
  return delays;
}

const CAPABILITY_WORDS = {
  [CAPABILITIES.trainee]: "choose the trainee",
  [CAPABILITIES.parents]: "choose the parents",
  [CAPABILITIES.rentalParents]: "choose a borrowed parent",
};

// What the player misses: a plan without the parents capability needs no word for rentals.
function capabilityWords(missing) {
  const named = missing.includes(CAPABILITIES.parents) ? missing.filter((name) => name !== CAPABILITIES.rentalParents) : missing;
  return named.map((name) => CAPABILITY_WORDS[name]).join(" or ");
}

export class CorvantileBridge extends EventTarget {
  static version = CLIENT_VERSION;

  constructor(options = {}) {
    super();
    this.url = (options.url ?? DEFAULT_URL).replace(/\/+$/, "");
    this.state = "idle";
    this.hello = null;
    this.snapshot = null;
    this.observed = null;
    this.screenActive = null;
    this.revision = 0;  // of the last plan sent; a new plan gets the next one, across reconnections too

    this._WebSocket = options.WebSocket ?? globalThis.WebSocket;
    this._delays = reconnectDelays(options.reconnect);
    this._retryUntilFound = options.retryUntilFound === true;
    if (this._retryUntilFound && !this._delays) throw invalidOptions("retryUntilFound needs reconnection (reconnect is false)");
    this._retryDelay = this._delays?.firstDelayMs ?? 0;
    this._socket = null;
    this._attempt = null;      // the pairing under way
    this._connecting = null;   // its promise
    this._retryTimer = null;
    this._plans = new Map();   // revision -> plan waiting for its reports
    this._fences = [];         // messages sent whose hello.ok fence has not come back yet
    this._snapshotWaits = [];  // requestSnapshot() calls waiting for the snapshot
    this._connectedWaits = []; // whenConnected() calls
  }

  // Pairs and opens the session; resolves with the plug-in's hello once its version was checked.
  // Called while reconnecting, it tries at once; if that fails reconnection goes on.
  connect() {
    if (this.state === "connected") return Promise.resolve(this.hello);
    if (this._connecting) return this._connecting;
    const reconnecting = this.state === "reconnecting";
    this._cancelRetry();
    if (!reconnecting) this._setState("pairing");
    return this._startAttempt((error) => {
      const retries = reconnecting || (this._retryUntilFound && error.reason === "unreachable");
      if (retries && error.reason !== "protocol_version") this._scheduleRetry({ error });
      else this._stop("closed", { error });
    });
  }

  // Resolves with the hello once connected (at once if it is); rejects when the client stops
  // without connecting: closed (by close() or a failed connect()) or replaced by another page.
  whenConnected() {
    if (this.state === "connected") return Promise.resolve(this.hello);
    return new Promise((resolve, reject) => this._connectedWaits.push({ resolve, reject }));
  }

  // Ends the session, the pairing under way and any reconnection; connect() starts again.
  close() {
    this._cancelRetry();
    const error = closedByPage("");
    if (this._attempt) {
      this._attempt.abandon(closedByPage(" while the client paired"));
      this._attempt = null;
      this._connecting = null;
    }
    const socket = this._socket;
    this._socket = null;
    this._failPending(error);
    if (socket) {
      this._forget(socket);
      closeQuietly(socket, NORMAL_CLOSE);
    }
    if (this.state !== "closed") this._stop("closed", {});
  }

  // Asks the plug-in for its current snapshot again ("veterans.request"); resolves with it, or with
  // null while the game has delivered no data yet.
  requestSnapshot() {
    if (!this._isConnected()) return Promise.reject(this._notConnected("requestSnapshot()"));
    return new Promise((resolve, reject) => {
      const wait = { resolve, reject };
      this._snapshotWaits.push(wait);
      this._send({ v: PROTOCOL_VERSION, type: "veterans.request", payload: null });
      this._sendFence({ snapshotWait: wait });
    });
  }

  // Checks a selection plan, sends it and resolves with the final report of each of its parts:
  // { revision, trainee?, parents? }. `trainee` is { card_id } (base_chara_id is derived) or null to
  // withdraw; `parents` is { a, b }, each { trained_chara_id, source, owner_viewer_id } or null, or
  // null to withdraw. A part left out stays as it is in the game.
  sendPlan(plan) {
    if (!this._isConnected()) return Promise.reject(this._notConnected("sendPlan()"));
    let payload;
    try {
      payload = planPayload(plan);
    } catch (error) {
      return Promise.reject(error);
    }
    const missing = this._missingCapabilities(payload);
    if (missing.length) {
      return Promise.reject(new CorvantileBridgeError(
        "capability_unavailable",
        `This version of Corvantile Companion cannot ${capabilityWords(missing)} ` +
          "here; nothing was sent.",
        `the plug-in does not offer ${missing.join(", ")} (offered: ${this.hello.capabilities.join(", ") || "nothing"}); ` +
          "nothing was sent",
        { unavailableCapabilities: missing }));
    }

    this.revision += 1;
    payload = { revision: this.revision, ...payload };
    const parts = describeParts(payload);
    return new Promise((resolve, reject) => {
      const entry = { payload, parts, reports: {}, resolve, reject };
      this._plans.set(payload.revision, entry);
      this._send({ v: PROTOCOL_VERSION, type: "selection.plan", payload });
      this._sendFence({ plan: entry });
      if (this.screenActive === false) this._announcePending(entry);
    });
  }

  // ---- pairing ----------------------------------------------------------------------------------

  // Runs one pairing; `failed` decides what the client does after a failure, unless close()
  // abandoned the attempt meanwhile.
  _startAttempt(failed) {
    const attempt = new Attempt();
    this._attempt = attempt;
    this._connecting = this._pair(attempt).then(
      (hello) => {
        this._attempt = null;
        this._connecting = null;
        return hello;
      },
      (error) => {
        if (this._attempt === attempt) {
          this._attempt = null;
          this._connecting = null;
          failed(error);
        }
        throw error;
      });
    return this._connecting;
  }

  async _pair(attempt) {
    if (typeof this._WebSocket !== "function") {
      throw new CorvantileBridgeError(
        "no_websocket", "This browser cannot connect to the game.",
        "no WebSocket constructor here: in Node pass one, new CorvantileBridge({ WebSocket })");
    }
    const bootstrap = await attempt.open(this._WebSocket, this.url + BOOTSTRAP_PATH, BOOTSTRAP_SUBPROTOCOL,
                                         unreachable(this.url));
    const ticketText = await attempt.message(bootstrap, noTicket(this.url, "closed without a pair ticket"));
    attempt.sockets.delete(bootstrap);
    closeQuietly(bootstrap);
    const ticket = parseMessage(ticketText);
    if (!ticket || ticket.type !== "pair.ticket" || typeof ticket.payload?.token !== "string") {
      throw noTicket(this.url, `sent no pair ticket but ${String(ticketText).slice(0, 200)}`);
    }

    const socket = await attempt.open(this._WebSocket, `${this.url}${SESSION_PATH}?token=${ticket.payload.token}`,
                                      SESSION_SUBPROTOCOL, sessionRefused(this.url));
    const helloText = await attempt.message(socket, sessionRefused(this.url));
    attempt.sockets.delete(socket);
    if (attempt.abandonedWith) {
      closeQuietly(socket, NORMAL_CLOSE);
      throw attempt.abandonedWith;
    }
    const hello = parseMessage(helloText);
    if (!hello || hello.type !== "hello") {
      closeQuietly(socket, NORMAL_CLOSE);
      throw new CorvantileBridgeError("protocol_error", "The game answered in a way this page does not understand.",
                                      `the session did not open with hello but ${String(helloText).slice(0, 200)}`);
    }
    const version = hello.payload?.protocol_version;
    if (hello.v !== PROTOCOL_VERSION || version !== PROTOCOL_VERSION) {
      closeQuietly(socket, NORMAL_CLOSE);
      const pluginVersion = hello.payload?.plugin_version ?? "unknown";
      throw new CorvantileBridgeError(
        "protocol_version",
        `This page does not work with Corvantile Companion ${pluginVersion}: update the page or the plug-in.`,
        `the plug-in (version ${pluginVersion}) speaks bridge protocol ${version ?? hello.v}; this client ` +
          `(corvantile-bridge ${CLIENT_VERSION}) speaks ${PROTOCOL_VERSION}: use the corvantile-bridge that comes ` +
          "with that plug-in version", { protocolVersion: version ?? hello.v });
    }

    this._socket = socket;
    this._retryDelay = this._delays?.firstDelayMs ?? 0;
    socket.addEventListener("message", (this._onMessage = (event) => this._receive(event.data)));
    socket.addEventListener("close", (this._onClose = (event) => this._closed(socket, event)));
    // An error on an open socket is the end of it; Node's WebSocket may send no close after it.
    socket.addEventListener("error", (this._onError = () => this._closed(socket, { code: ABNORMAL_CLOSE, reason: "" })));
    this._setHello(hello.payload);
    this._emit("message", { direction: "received", message: hello });
    this._setState("connected");
    for (const wait of this._connectedWaits.splice(0)) wait.resolve(this.hello);
    return this.hello;
  }

  _setHello(payload) {
    this.hello = {
      server: payload.server,
      pluginVersion: payload.plugin_version,
      protocolVersion: payload.protocol_version,
      capabilities: Array.isArray(payload.capabilities) ? payload.capabilities : [],
    };
  }

  // ---- the session ------------------------------------------------------------------------------

  _isConnected() {
    return this.state === "connected" && this._socket !== null;
  }

  _notConnected(call) {
    return new CorvantileBridgeError(
      "not_connected", "Not connected to the game: connect first.",
      `${call} while the bridge is ${this.state}: await bridge.connect() (or bridge.whenConnected()) first`);
  }

  _send(message) {
    this._socket.send(JSON.stringify(message));
    this._emit("message", { direction: "sent", message });
  }

  // The bridge answers messages in order, and one it cannot read at once with protocol.error: the
  // hello.ok behind a message tells that it was taken.
  _sendFence(fence) {
    this._fences.push(fence);
    this._send({ v: PROTOCOL_VERSION, type: "hello" });
  }

  _receive(text) {
    const message = parseMessage(text);
    if (!message) {
      this._emit("error", { error: new CorvantileBridgeError(
        "protocol_error", "The game answered in a way this page does not understand.",
        `unreadable message from the plug-in: ${String(text).slice(0, 200)}`) });
      return;
    }
    this._emit("message", { direction: "received", message });
    const payload = message.payload;
    switch (message.type) {
      case "hello":
      case "hello.ok":
        this._setHello(payload);
        if (message.type === "hello.ok") this._fences.shift()?.snapshotWait?.resolve(null);
        break;
      case "veterans.snapshot":
        this.snapshot = {
          revision: payload.revision,
          veterans: payload.trained_chara_array ?? [],
          guests: payload.guest_chara_array ?? [],
          guestSources: payload.guest_sources ?? { rental_loaded: false, event_rental_loaded: false },
          favorites: payload.trained_chara_favorite_array ?? [],
          favoritesLoaded: Array.isArray(payload.trained_chara_favorite_array),
        };
        for (const wait of this._snapshotWaits.splice(0)) wait.resolve(this.snapshot);
        this._emit("snapshot", this.snapshot);
        break;
      case "selection.observed":
        this.observed = payload;
        this._emit("observed", payload);
        break;
      case "selection.screen": {
        const wasActive = this.screenActive;
        this.screenActive = payload.active === true;
        this._emit("screen", { active: this.screenActive });
        if (wasActive !== false && !this.screenActive) {
          for (const entry of this._plans.values()) this._announcePending(entry);
        }
        break;
      }
      case "selection.status":
        this._emit("status", payload);
        this._settle(payload);
        break;
      case "protocol.error":
        this._refused(payload?.message);
        break;
      default:
        break;  // a newer plug-in's message: nothing to do with it here
    }
  }

  // A protocol.error answers the oldest message whose fence has not come back; only a plan can be
  // refused, so one ahead of any other fence is not about a message of this client.
  _refused(bridgeMessage) {
    const entry = this._fences[0]?.plan;
    if (entry) this._fences.shift();
    const error = new CorvantileBridgeError(
      "protocol_error",
      entry ? "The game could not take this plan." : "The game refused a message of this page.",
      `the plug-in answered ${entry ? `plan revision ${entry.payload.revision}` : "a message"} with protocol.error: ${bridgeMessage}`,
      { bridgeMessage });
    if (entry) {
      this._plans.delete(entry.payload.revision);
      entry.reject(error);
    } else {
      this._emit("error", { error });
    }
  }

  // A plan waits while the succession screen is not shown: say so rather than go silent.
  _announcePending(entry) {
    for (const target of entry.parts) {
      if (entry.reports[target]) continue;
      const value = entry.payload[target];
      const withdraws = target === "parents" ? !isFilledParents(value) : value == null;
      if (withdraws) continue;  // answered at once, screen or not
      this._emit("status", { revision: entry.payload.revision, target, state: "pending", reason: "succession_screen_not_shown" });
    }
  }

  _settle(report) {
    const entry = this._plans.get(report.revision);
    if (!entry) return;
    const targets = report.target ? [report.target] : entry.parts;  // incompatible answers the whole plan
    for (const target of targets) {
      if (entry.parts.includes(target)) entry.reports[target] = report;
    }
    if (entry.parts.every((target) => entry.reports[target])) {
      this._plans.delete(report.revision);
      entry.resolve({ revision: report.revision, ...entry.reports });
    }
  }

  // Plans and snapshot requests of a session that ended.
  _failPending(error) {
    const plans = [...this._plans.values()];
    const snapshotWaits = this._snapshotWaits.splice(0);
    this._plans.clear();
    this._fences = [];
    for (const entry of plans) entry.reject(error);
    for (const wait of snapshotWaits) wait.reject(error);
  }

  _forget(socket) {
    socket.removeEventListener("message", this._onMessage);
    socket.removeEventListener("close", this._onClose);
    socket.removeEventListener("error", this._onError);
  }

  _closed(socket, event) {
    if (socket !== this._socket) return;
    this._forget(socket);
    this._socket = null;
    const reason = event.reason || "";
    if (event.code === REPLACED_CLOSE_CODE) {
      const error = new CorvantileBridgeError(
        "replaced", "The game is now connected to another page or tab. Connect here to take it back.",
        `closed with ${event.code} (${reason || "replaced"}): a newer page took over the bridge; this client does ` +
          "not pair again by itself (two tabs would take the session from each other in turn): connect() takes it back",
        { code: event.code });
      this._failPending(error);
      this._stop("replaced", { code: event.code, reason, error });
      return;
    }
    const why = event.code === ABNORMAL_CLOSE ? "the game quit or restarted" : `close ${event.code}${reason ? ` "${reason}"` : ""}`;
    if (event.code !== ABNORMAL_CLOSE && event.code !== NORMAL_CLOSE) {
      this._emit("error", { error: new CorvantileBridgeError(
        "closed_by_plugin", "The game ended the connection.",
        `the plug-in ended the session with close ${event.code} ${reason}; its log says why`,
        { code: event.code, bridgeReason: reason }) });
    }
    const error = dropped(why);
    this._failPending(error);
    if (this._delays) this._scheduleRetry({ code: event.code, reason });
    else this._stop("closed", { code: event.code, reason }, error);
  }

  // ---- reconnection -----------------------------------------------------------------------------

  // After a close, its code and reason; after a failed attempt, its error.
  _scheduleRetry(details) {
    const delay = this._retryDelay;
    this._retryDelay = Math.min(this._retryDelay * 2, this._delays.maxDelayMs);
    this._setState("reconnecting", { ...details, retryInMs: delay });
    this._retryTimer = setTimeout(() => this._retry(), delay);
  }

  _retry() {
    this._retryTimer = null;
    this._startAttempt((error) => {
      if (error.reason === "protocol_version") this._stop("closed", { error });
      else this._scheduleRetry({ error });
    }).catch(() => {});  // the state event reports it
  }

  _cancelRetry() {
    if (this._retryTimer !== null) clearTimeout(this._retryTimer);
    this._retryTimer = null;
  }

  _missingCapabilities(payload) {
    const offered = new Set(this.hello.capabilities);
    const missing = [];
    if (payload.trainee && !offered.has(CAPABILITIES.trainee)) missing.push(CAPABILITIES.trainee);
    if (payload.parents) {  // an object, even with both slots empty, as the bridge's own gate counts it
      if (!offered.has(CAPABILITIES.parents)) missing.push(CAPABILITIES.parents);
      const rental = [payload.parents.a, payload.parents.b].some((parent) => parent?.source === "rental");
      if (rental && !offered.has(CAPABILITIES.rentalParents)) missing.push(CAPABILITIES.rentalParents);
    }
    return missing;
  }

  // ---- events -----------------------------------------------------------------------------------

  // The client stops: nothing more happens until connect().
  _stop(state, details, error = details.error ?? closedByPage("")) {
    this._setState(state, details);
    for (const wait of this._connectedWaits.splice(0)) wait.reject(error);
  }

  _setState(state, details = {}) {
    const previous = this.state;
    this.state = state;
    this._emit("state", { state, previous, ...details });
  }

  _emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}
