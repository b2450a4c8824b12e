// What the web application does with the bridge, as small steps the test calls through
// window.bridgeTest. Every step resolves with plain data or rejects with a readable reason.
'use strict';

const BRIDGE = 'ws://127.0.0.1:17823';
const STEP_TIMEOUT_MS = 10000;

// A WebSocket whose messages and close can be awaited in order.
class Connection {
  constructor(url, protocol) {
    this.socket = new WebSocket(url, protocol);
    this.messages = [];
    this.waiting = [];
    this.closed = new Promise((resolve) => {
      this.socket.addEventListener('close', (event) => {
        resolve({ code: event.code, reason: event.reason, wasClean: event.wasClean });
        for (const waiter of this.waiting.splice(0)) waiter.reject(new Error(`closed (${event.code}) while waiting`));
      });
    });
    this.opened = new Promise((resolve, reject) => {
      this.socket.addEventListener('open', () => resolve(this.socket.protocol));
      this.socket.addEventListener('error', () => reject(new Error(`${url} failed`)));
    });
    this.socket.addEventListener('message', (event) => {
      const waiter = this.waiting.shift();
      if (waiter) waiter.resolve(event.data);
      else this.messages.push(event.data);
    });
  }

  next() {
    if (this.messages.length) return Promise.resolve(JSON.parse(this.messages.shift()));
    return within(new Promise((resolve, reject) => this.waiting.push({ resolve, reject })), 'a message')
      .then((text) => JSON.parse(text));
  }

  send(message) { this.socket.send(JSON.stringify(message)); }
}

function within(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${STEP_TIMEOUT_MS} ms`)), STEP_TIMEOUT_MS);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function pair() {
  const bootstrap = new Connection(`${BRIDGE}/corvantile/bootstrap`, 'corvantile.bootstrap.v1');
  const protocol = await within(bootstrap.opened, 'bootstrap upgrade');
  const ticket = await bootstrap.next();
  const close = await within(bootstrap.closed, 'bootstrap close');
  return { protocol, ticket, close };
}

async function openSession(token) {
  const session = new Connection(`${BRIDGE}/corvantile/v1?token=${token}`, 'corvantile.v1');
  await within(session.opened, 'session upgrade');
  return session;
}

async function firstMessages(session, count) {
  const messages = [];
  for (let i = 0; i < count; i += 1) messages.push(await session.next());
  return messages;
}

async function openPairedSession(firstCount) {
  const pairing = await pair();
  const session = await openSession(pairing.ticket.payload.token);
  const first = await firstMessages(session, firstCount);
  return { pairing, session, first };
}

// A message of exactly `size` bytes: a hello padded with spaces, which the bridge still reads.
function paddedHello(size) {
  const hello = JSON.stringify({ v: 1, type: 'hello' });
  return hello + ' '.repeat(size - hello.length);
}

// The session this tab holds between steps.
let held = null;

window.bridgeTest = {
  // Pairs, opens a session, reads its first messages and closes it with a close frame.
  async round(firstCount) {
    const pairing = await pair();
    const session = await openSession(pairing.ticket.payload.token);
    const first = await firstMessages(session, firstCount);
    session.socket.close(1000, 'done');
    const close = await within(session.closed, 'session close');
    return { pairing, first, close };
  },

  // Pairs, opens a session, sends the plan and reads up to its "selection.status"; the session is
  // left open for the tab to close.
  async plan(firstCount, plan) {
    const pairing = await pair();
    const session = await openSession(pairing.ticket.payload.token);
    const first = await firstMessages(session, firstCount);
    session.send({ v: 1, type: 'selection.plan', payload: plan });
    const after = [];
    do after.push(await session.next()); while (after[after.length - 1].type !== 'selection.status');
    return { pairing, first, after };
  },

  // Pairs, opens a session and sends one message the bridge refuses: `size` bytes, binary, or a
  // text that Chromium may split into several frames. Resolves with how the session closed.
  async refused(firstCount, kind, size) {
    const { session } = await openPairedSession(firstCount);
    session.socket.send(kind === 'binary' ? new Uint8Array(size) : paddedHello(size));
    return within(session.closed, 'the close after the refused message');
  },

  // Pairs, opens a session and sends a hello of `size` bytes; resolves with the answer's type.
  async largestHello(firstCount, size) {
    const { session } = await openPairedSession(firstCount);
    session.socket.send(paddedHello(size));
    const answer = await session.next();
    session.socket.close(1000, 'done');
    await within(session.closed, 'session close');
    return answer.type;
  },

  // Opens a session and keeps it in this tab; resolves with how long pairing and opening took.
  async hold(firstCount) {
    const started = performance.now();
    const { pairing, session, first } = await openPairedSession(firstCount);
    held = session;
    return { pairing, first, ms: performance.now() - started };
  },

  // How the held session closed.
  heldClose() { return within(held.closed, 'the held session to close'); },

  // Sends the plan on the held session, whatever its state; resolves with that state.
  heldSend(plan) {
    held.send({ v: 1, type: 'selection.plan', payload: plan });
    return held.socket.readyState;
  },

  // Sends the plan on the held session and reads up to its "selection.status".
  async heldPlan(plan) {
    held.send({ v: 1, type: 'selection.plan', payload: plan });
    const after = [];
    do after.push(await held.next()); while (after[after.length - 1].type !== 'selection.status');
    return after;
  },
};
