// The client library against the real bridge while it comes and goes, with the two WebSockets a page
// author meets: Chromium's in a page, and Node's own (which fires only "error", no "close", when
// nothing listens). For each of them:
//  - connect() right after close() during pairing connects (a component mounted twice does this);
//  - requestSnapshot() brings the snapshot again, and whenConnected() settles once connected;
//  - the bridge goes away: the client reconnects; a connect() that fails meanwhile (a page's
//    "Connect" button) leaves it reconnecting, and it pairs once the bridge is back;
//  - with nothing listening connect() settles as unreachable and the client is closed; with
//    retryUntilFound it goes on trying and pairs once the bridge starts.
// The bridge's log is not judged here: abandoned attempts end connections on purpose.
//
//   node client_live_test.mjs -- <bridge host command...>
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CorvantileBridge } from '../../clients/js/corvantile-bridge.js';
import { clientSteps } from './client_page/client_steps.js';
import { PAGE_PORT, check, findChromium, servePage, startHost } from './harness.mjs';

// Node 20 has its own WebSocket behind a flag: run again with it.
if (typeof WebSocket === 'undefined') {
  const again = spawnSync(process.execPath, ['--experimental-websocket', ...process.argv.slice(1)], { stdio: 'inherit' });
  process.exit(again.status ?? 1);
}

const here = path.dirname(fileURLToPath(import.meta.url));
const ORIGIN = `http://localhost:${PAGE_PORT}`;
const RECONNECT = { firstDelayMs: 200, maxDelayMs: 1000 };
const SETTLES_MS = 5000;        // a connect() that cannot reach anything settles within this
const PAIRED_AFTER_READY_MS = 4000;
const STEP_TIMEOUT_MS = 20000;
const VETERANS = [101, 102];    // what the host's roster holds

// Node's WebSocket sends no Origin header by itself; a browser sends the page's.
class PageWebSocket extends WebSocket {
  constructor(url, protocol) {
    super(url, { protocols: [protocol], headers: { origin: ORIGIN } });
  }
}

// The same steps in Chromium's page and in Node; `call` runs one and returns its plain result.
async function chromiumClient(browser, options) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${ORIGIN}/steps.html?options=${encodeURIComponent(JSON.stringify(options))}`);
  await page.waitForFunction(() => window.steps !== undefined, null, { timeout: STEP_TIMEOUT_MS });
  return {
    call: (name, ...args) => page.evaluate(([step, values]) => window.steps[step](...values), [name, args]),
    end: async () => {
      await page.evaluate(() => window.steps.close());
      await page.close();
      check(errors.length === 0, 'the page threw', errors);
    },
  };
}

function nodeClient(options) {
  const steps = clientSteps(new CorvantileBridge({ ...options, WebSocket: PageWebSocket }));
  return { call: async (name, ...args) => steps[name](...args), end: async () => steps.close() };
}

function within(ms, promise, what) {
  let timer;
  const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(`${what}: not settled within ${ms} ms`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

async function waitForState(client, state, since = 0, timeout = STEP_TIMEOUT_MS) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const found = (await client.call('events', 'state')).find((event) => event.detail.state === state && event.at >= since);
    if (found) return found;
    if (Date.now() > deadline) {
      throw new Error(`no state ${state} within ${timeout} ms; now ${await client.call('state')}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The bridge host, started and stopped as a game is.
class Bridge {
  constructor(command) {
    this.command = command;
    this.host = null;
  }
  async start() {
    this.host = startHost(this.command);
    await this.host.ready;
    return Date.now();
  }
  async stop() {
    this.host.child.stdin.end();
    await this.host.exited;
    this.host = null;
  }
}

async function scenario(name, makeClient, bridge) {
  // Mounted twice: the first attempt is abandoned, the second pairs.
  let client = await makeClient({ reconnect: RECONNECT });
  const twice = await within(STEP_TIMEOUT_MS, client.call('connectAfterClose'), `${name}: connect() after close()`);
  check(twice.abandoned.error?.reason === 'closed', `${name}: the abandoned connect()`, twice.abandoned);
  check(twice.again.hello && twice.state === 'connected', `${name}: connect() right after close() while pairing`, twice);

  const again = await within(STEP_TIMEOUT_MS, client.call('requestSnapshot'), `${name}: requestSnapshot()`);
  check(JSON.stringify(again.snapshot?.veteranIds) === JSON.stringify(VETERANS), `${name}: the requested snapshot`, again);

  // The game quits; the page's Connect button is pressed while the client reconnects.
  const stoppedAt = Date.now();
  await bridge.stop();
  await waitForState(client, 'reconnecting', stoppedAt);
  const pressed = await within(SETTLES_MS, client.call('connectAndState'), `${name}: connect() while reconnecting`);
  check(pressed.error?.reason === 'unreachable' && pressed.state === 'reconnecting',
        `${name}: a failed connect() while reconnecting leaves the client reconnecting`, pressed);
  await client.call('whenConnected');
  const readyAt = await bridge.start();
  const paired = await waitForState(client, 'connected', readyAt, PAIRED_AFTER_READY_MS + RECONNECT.maxDelayMs);
  const waited = await within(STEP_TIMEOUT_MS, client.call('connectedWait'), `${name}: whenConnected()`);
  check(waited.hello?.server === 'corvantile-companion', `${name}: whenConnected()`, waited);
  const pairedAfter = paired.at - readyAt;
  await client.end();
  await bridge.stop();

  // Nothing listens: connect() settles, as unreachable.
  client = await makeClient({});
  const aloneAt = Date.now();
  const alone = await within(SETTLES_MS, client.call('connectAndState'), `${name}: connect() with nothing listening`);
  const settledIn = Date.now() - aloneAt;
  check(alone.error?.reason === 'unreachable' && alone.state === 'closed', `${name}: connect() with nothing listening`, alone);
  check(alone.error.hint.includes('scripts/sim') && alone.error.hint.includes('http://localhost:8787') &&
        !alone.error.message.includes('ws://'), `${name}: the unreachable error's message and hint`, alone.error);
  await client.end();

  // Asked to, the client goes on trying after a first connect() found nothing.
  client = await makeClient({ reconnect: RECONNECT, retryUntilFound: true });
  const first = await within(SETTLES_MS, client.call('connectAndState'), `${name}: connect() with retryUntilFound`);
  check(first.error?.reason === 'unreachable' && first.state === 'reconnecting', `${name}: retryUntilFound`, first);
  const foundAt = await bridge.start();
  await waitForState(client, 'connected', foundAt, PAIRED_AFTER_READY_MS + RECONNECT.maxDelayMs);
  await client.end();
  console.log(`${name}: connect() after close() paired, snapshot requested, a failed connect() kept reconnecting ` +
              `(paired ${pairedAfter} ms after the bridge was back), unreachable settled in ${settledIn} ms, retryUntilFound found the bridge`);
}

async function run(command) {
  const pageServer = await servePage({
    '/steps.html': [path.join(here, 'client_page/steps.html'), 'text/html'],
    '/steps.js': [path.join(here, 'client_page/steps.js'), 'text/javascript'],
    '/client_steps.js': [path.join(here, 'client_page/client_steps.js'), 'text/javascript'],
    '/corvantile-bridge.js': [path.join(here, '../../clients/js/corvantile-bridge.js'), 'text/javascript'],
  });
  const bridge = new Bridge(command);
  let browser;
  let failure = null;
  try {
    await bridge.start();
    browser = await chromium.launch({ executablePath: findChromium(), headless: true });
    await scenario('Chromium', (options) => chromiumClient(browser, options), bridge);
    await scenario('Node', async (options) => nodeClient(options), bridge);
  } catch (error) {
    failure = error;
  } finally {
    if (browser) await browser.close();
    if (bridge.host) await bridge.stop();
    pageServer.close();
  }
  if (failure) {
    console.error(`FAIL: ${failure.message}`);
    return 1;
  }
  return 0;
}

const split = process.argv.indexOf('--');
if (split < 0 || split === process.argv.length - 1) throw new Error('usage: client_live_test.mjs -- <bridge host command...>');
// A Node client that failed may still wait on a socket or a timer: leave with the verdict.
process.exit(await run(process.argv.slice(split + 1)));
