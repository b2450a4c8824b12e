// Client of the Corvantile Companion bridge: the WebSocket server the plug-in runs inside the game on
// 127.0.0.1:17823. It pairs (a one-time ticket from the bootstrap path, then the session), checks the
// plug-in's hello, parses every message once, numbers and sends selection plans and tells which report
// ends each of them, and pairs again by itself when the game quits or restarts.
//
// One ES module without dependencies: browsers load it as it is; Node passes a WebSocket constructor
// (see the `WebSocket` option). docs/protocol.md describes the protocol underneath.

export const DEFAULT_URL = "ws://127.0.0.1:17823";
export const PROTOCOL_VERSION = 1;
export const BOOTSTRAP_PATH = "/corvantile/bootstrap";
export const SESSION_PATH = "/corvantile/v1";
export const BOOTSTRAP_SUBPROTOCOL = "corvantile.bootstrap.v1";
export const SESSION_SUBPROTOCOL = "corvantile.v1";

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

const FIRST_RETRY_MS = 1000;
const LONGEST_RETRY_MS = 30000;
const NORMAL_CLOSE = 1000;

// Why an operation failed, as `error.reason`; the message says it in words for the developer.
export class CorvantileBridgeError extends Error {
  constructor(reason, message, details = {}) {
    super(message);
    this.name = "CorvantileBridgeError";
    this.reason = reason;
    Object.assign(this, details);
  }
}

function unreachable(url) {
  return new CorvantileBridgeError(
    "unreachable",
    `cannot reach the Corvantile Companion plug-in at ${url}: start the game with the plug-in (or scripts/sim); ` +
      "the bridge admits pages only from https://tovrin.app and http://localhost:8787; a page on a public " +
      "https origin also needs the browser's permission to reach the local network (site settings)");
}

function sessionRefused(url) {
  return new CorvantileBridgeError(
    "session_refused",
    `the plug-in at ${url} issued a pair ticket but refused the session; its log line ` +
      "\"[corvantile] connection ended: ...\" names the cause");
}

function dropped(revision, why) {
  return new CorvantileBridgeError(
    "disconnected",
    `the connection ended (${why}) before the game reported on plan revision ${revision}; ` +
      "the plug-in drops unfinished plans: send it again once connected");
}

// Opens a socket and settles once it is open, or fails with `failure` if it closes first.
function openSocket(WebSocketClass, url, protocol, failure) {
  return new Promise((resolve, reject) => {
    let socket;
    try {
      socket = new WebSocketClass(url, protocol);
    } catch (error) {
      reject(new CorvantileBridgeError("invalid_url", `cannot open ${url}: ${error.message}`));
      return;
    }
    const opened = () => { cleanup(); resolve(socket); };
    const closed = () => { cleanup(); reject(failure); };
    const cleanup = () => {
      socket.removeEventListener("open", opened);
      socket.removeEventListener("close", closed);
    };
    socket.addEventListener("open", opened);
    socket.addEventListener("close", closed);
  });
}

function nextMessage(socket, failure) {
  return new Promise((resolve, reject) => {
    const received = (event) => { cleanup(); resolve(event.data); };
    const closed = () => { cleanup(); reject(failure); };
    const cleanup = () => {
      socket.removeEventListener("message", received);
      socket.removeEventListener("close", closed);
    };
    socket.addEventListener("message", received);
    socket.addEventListener("close", closed);
  });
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

export class CorvantileBridge extends EventTarget {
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
    this._socket = null;
    this._connecting = null;
    this._retryDelay = FIRST_RETRY_MS;
    this._retryTimer = null;
    this._generation = 0;      // advanced by close(), so that a pairing under way gives up
    this._plans = new Map();   // revision -> plan waiting for its reports
    this._unchecked = [];      // plans sent whose hello.ok fence has not come back yet
  }

  // Pairs and opens the session; resolves with the plug-in's hello once its version was checked.
  connect() {
    if (this.state === "connected") return Promise.resolve(this.hello);
    if (this._connecting) return this._connecting;
    this._cancelRetry();
    this._setState("pairing");
    this._connecting = this._pair().then(
      (hello) => {
        this._connecting = null;
        return hello;
      },
      (error) => {
        this._connecting = null;
        this._setState("closed", { error });
        throw error;
      });
    return this._connecting;
  }

  // Ends the session and any reconnection; connect() starts again.
  close() {
    this._generation += 1;
    this._cancelRetry();
    const socket = this._socket;
    this._socket = null;
    this._failPlans(new CorvantileBridgeError("closed", "the page closed the bridge connection (bridge.close())"));
    if (socket) {
      this._forget(socket);
      socket.close(NORMAL_CLOSE, "page closed");
    }
    if (this.state !== "closed") this._setState("closed");
  }

  // Sends a selection plan and resolves with the final report of each of its parts:
  // { revision, trainee?, parents? }. `trainee` is { card_id } (base_chara_id is derived) or null to
  // withdraw; `parents` is { a, b }, each { trained_chara_id, source, owner_viewer_id } or null, or
  // null to withdraw. A part left out stays as it is in the game.
  sendPlan(plan) {
    if (this.state !== "connected" || !this._socket) {
      return Promise.reject(new CorvantileBridgeError(
        "not_connected", `cannot send a plan while the bridge is ${this.state}: await bridge.connect() first`));
    }
    let payload;
    try {
      payload = this._planPayload(plan ?? {});
    } catch (error) {
      return Promise.reject(error);
    }
    const missing = this._missingCapabilities(payload);
    if (missing.length) {
      return Promise.reject(new CorvantileBridgeError(
        "capability_unavailable",
        `the plug-in cannot do this plan here: it does not offer ${missing.join(", ")} ` +
          `(offered: ${this.hello.capabilities.join(", ") || "nothing"}); nothing was sent`,
        { unavailableCapabilities: missing }));
    }

    this.revision += 1;
    payload = { revision: this.revision, ...payload };
    const parts = describeParts(payload);
    return new Promise((resolve, reject) => {
      const entry = { payload, parts, reports: {}, resolve, reject };
      this._plans.set(payload.revision, entry);
      this._unchecked.push(entry);
      this._send({ v: PROTOCOL_VERSION, type: "selection.plan", payload });
      // The bridge answers messages in order, and a plan it cannot read at once with protocol.error:
      // the hello.ok behind the plan tells that this plan was not refused.
      this._send({ v: PROTOCOL_VERSION, type: "hello" });
      if (this.screenActive === false) this._announcePending(entry);
    });
  }

  // ---- pairing ----------------------------------------------------------------------------------

  async _pair() {
    const generation = this._generation;
    const stillWanted = (socket) => {
      if (generation === this._generation) return;
      socket.close(NORMAL_CLOSE);
      throw new CorvantileBridgeError("closed", "the page closed the bridge connection (bridge.close()) while it paired");
    };
    if (typeof this._WebSocket !== "function") {
      throw new CorvantileBridgeError(
        "no_websocket", "no WebSocket constructor here: in Node pass one, new CorvantileBridge({ WebSocket })");
    }
    const bootstrap = await openSocket(this._WebSocket, this.url + BOOTSTRAP_PATH, BOOTSTRAP_SUBPROTOCOL,
                                       unreachable(this.url));
    const ticketText = await nextMessage(bootstrap, new CorvantileBridgeError(
      "no_ticket", `the bootstrap connection to ${this.url} closed without a pair ticket: is it the plug-in's bridge?`));
    bootstrap.close();
    stillWanted(bootstrap);
    const ticket = parseMessage(ticketText);
    if (!ticket || ticket.type !== "pair.ticket" || typeof ticket.payload?.token !== "string") {
      throw new CorvantileBridgeError("no_ticket", `the bootstrap connection sent no pair ticket but ${ticketText.slice(0, 200)}`);
    }

    const socket = await openSocket(this._WebSocket, `${this.url}${SESSION_PATH}?token=${ticket.payload.token}`,
                                    SESSION_SUBPROTOCOL, sessionRefused(this.url));
    const helloText = await nextMessage(socket, sessionRefused(this.url));
    stillWanted(socket);
    const hello = parseMessage(helloText);
    if (!hello || hello.type !== "hello") {
      socket.close(NORMAL_CLOSE);
      throw new CorvantileBridgeError("protocol_error", `the session did not open with hello but ${helloText.slice(0, 200)}`);
    }
    const version = hello.payload?.protocol_version;
    if (hello.v !== PROTOCOL_VERSION || version !== PROTOCOL_VERSION) {
      socket.close(NORMAL_CLOSE);
      throw new CorvantileBridgeError(
        "protocol_version",
        `the plug-in (version ${hello.payload?.plugin_version ?? "unknown"}) speaks bridge protocol ` +
          `${version ?? hello.v}, this client speaks ${PROTOCOL_VERSION}: use the corvantile-bridge.js that ` +
          "comes with that plug-in version", { protocolVersion: version ?? hello.v });
    }

    this._socket = socket;
    this._retryDelay = FIRST_RETRY_MS;
    socket.addEventListener("message", (this._onMessage = (event) => this._receive(event.data)));
    socket.addEventListener("close", (this._onClose = (event) => this._closed(socket, event)));
    this._setHello(hello.payload);
    this._emit("message", { direction: "received", message: hello });
    this._setState("connected");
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

  _send(message) {
    this._socket.send(JSON.stringify(message));
    this._emit("message", { direction: "sent", message });
  }

  _receive(text) {
    const message = parseMessage(text);
    if (!message) {
      this._emit("error", { error: new CorvantileBridgeError("protocol_error", `unreadable message from the plug-in: ${String(text).slice(0, 200)}`) });
      return;
    }
    this._emit("message", { direction: "received", message });
    const payload = message.payload;
    switch (message.type) {
      case "hello":
      case "hello.ok":
        this._setHello(payload);
        if (message.type === "hello.ok") this._unchecked.shift();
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
      case "protocol.error": {
        const entry = this._unchecked.shift();
        const error = new CorvantileBridgeError("protocol_error", `the plug-in refused ${
          entry ? `plan revision ${entry.payload.revision}` : "a message"}: ${payload?.message}`,
          { bridgeMessage: payload?.message });
        if (entry) {
          this._plans.delete(entry.payload.revision);
          entry.reject(error);
        } else {
          this._emit("error", { error });
        }
        break;
      }
      default:
        break;  // a newer plug-in's message: nothing to do with it here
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

  _failPlans(error) {
    const plans = [...this._plans.values()];
    this._plans.clear();
    this._unchecked = [];
    for (const entry of plans) entry.reject(error);
  }

  _forget(socket) {
    socket.removeEventListener("message", this._onMessage);
    socket.removeEventListener("close", this._onClose);
  }

  _closed(socket, event) {
    if (socket !== this._socket) return;
    this._forget(socket);
    this._socket = null;
    const reason = event.reason || "";
    if (event.code === REPLACED_CLOSE_CODE) {
      const error = new CorvantileBridgeError(
        "replaced", `a newer page took over the bridge (${reason || "replaced"}); this page stops: connect() takes it back`,
        { code: event.code });
      this._failPlans(error);
      this._setState("replaced", { code: event.code, reason, error });
      return;
    }
    const why = event.code === 1006 ? "the game quit or restarted" : `close ${event.code}${reason ? ` "${reason}"` : ""}`;
    if (event.code !== 1006 && event.code !== NORMAL_CLOSE) {
      this._emit("error", { error: new CorvantileBridgeError(
        "closed_by_plugin", `the plug-in ended the session: ${event.code} ${reason}`, { code: event.code, bridgeReason: reason }) });
    }
    for (const entry of this._plans.values()) entry.reject(dropped(entry.payload.revision, why));
    this._plans.clear();
    this._unchecked = [];
    this._scheduleRetry({ code: event.code, reason });
  }

  // ---- reconnection -----------------------------------------------------------------------------

  // After a close, its code and reason; after a failed attempt, its error.
  _scheduleRetry(details) {
    const delay = this._retryDelay;
    this._retryDelay = Math.min(this._retryDelay * 2, LONGEST_RETRY_MS);
    this._setState("reconnecting", { ...details, retryInMs: delay });
    this._retryTimer = setTimeout(() => this._retry(), delay);
  }

  async _retry() {
    this._retryTimer = null;
    try {
      this._connecting = this._pair();
      await this._connecting;
    } catch (error) {
      if (this.state !== "reconnecting") return;  // closed meanwhile
      if (error.reason === "protocol_version") {
        this._setState("closed", { error });
        return;
      }
      this._scheduleRetry({ error });
    } finally {
      this._connecting = null;
    }
  }

  _cancelRetry() {
    if (this._retryTimer !== null) clearTimeout(this._retryTimer);
    this._retryTimer = null;
  }

  // ---- plans ------------------------------------------------------------------------------------

  _planPayload(plan) {
    const payload = {};
    for (const name of Object.keys(plan)) {
      if (name !== "trainee" && name !== "parents") {
        throw new CorvantileBridgeError("invalid_plan", `a plan has only trainee and parents, not "${name}" (the client numbers revisions itself)`);
      }
    }
    if (plan.trainee !== undefined) {
      if (plan.trainee === null) {
        payload.trainee = null;
      } else {
        const card = plan.trainee.card_id;
        if (!Number.isInteger(card) || card <= 0) {
          throw new CorvantileBridgeError("invalid_plan", `trainee.card_id must be a positive whole number, not ${JSON.stringify(card)}`);
        }
        payload.trainee = { card_id: card, base_chara_id: plan.trainee.base_chara_id ?? Math.floor(card / 100) };
      }
    }
    if (plan.parents !== undefined) {
      payload.parents = plan.parents === null ? null : { a: plan.parents.a ?? null, b: plan.parents.b ?? null };
    }
    if (payload.trainee === undefined && payload.parents === undefined) {
      throw new CorvantileBridgeError("invalid_plan", "a plan needs a trainee or parents (null withdraws that part)");
    }
    return payload;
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

  _setState(state, details = {}) {
    const previous = this.state;
    this.state = state;
    this._emit("state", { state, previous, ...details });
  }

  _emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}
