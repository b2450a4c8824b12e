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
};
