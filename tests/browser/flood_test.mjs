// Real Chromium pages that open connections to the bridge and never send a request it can use,
// while the player's page sends plans: a page the browser treats as public, running a fetch loop
// to 127.0.0.1:17823 (the browser refuses each request for reaching into the local network, but
// only after it has opened the TCP connection), and a loopback page that starts and cancels
// fetches fifty times a second. Every report of the player's plans arrives within 500 ms, a second
// tab pairs within 3 s, and the bridge's log stays short.
//
//   node flood_test.mjs -- <bridge host command...> core --log
import http from 'node:http';
import { chromium } from 'playwright-core';
import { PAGE_PORT, check, checkPairing, findChromium, servePage, startHost } from './harness.mjs';

const TEST_TIMEOUT_MS = 120000;
const PUBLIC_PAGE_PORT = 8790;    // made public for the browser by --ip-address-space-overrides
const LOOPBACK_PAGE_PORT = 8791;  // an ordinary page on the loopback address
const PLANS = 20;
const PLAN_GAP_MS = 100;
const REPORT_BOUND_MS = 500;
const PAIRING_BOUND_MS = 3000;
const FLOOD_WARM_UP_MS = 1500;

// The attacking pages: neither asks for anything the bridge serves; both only make the browser
// open connections to it.
const PUBLIC_PAGE = `<!doctype html><title>public</title><script>
  window.attempts = 0;
  (async () => {
    for (;;) {
      window.attempts += 1;
      try { await fetch('http://127.0.0.1:17823/', { mode: 'no-cors' }); } catch {}
    }
  })();
</script>`;
const LOOPBACK_PAGE = `<!doctype html><title>loopback</title><script>
  window.attempts = 0;
  setInterval(() => {
    window.attempts += 1;
    const stop = new AbortController();
    fetch('http://127.0.0.1:17823/', { mode: 'no-cors', signal: stop.signal }).catch(() => {});
    setTimeout(() => stop.abort(), 5);
  }, 20);
</script>`;

function serveAttackPage(port, body) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' }).end(body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

// In the player's page: pairs, opens a session and sends plans one after the other, timing each
// until its first "selection.status"; the times in milliseconds.
function playerSendsPlans([count, gapMs]) {
  const BRIDGE = 'ws://127.0.0.1:17823';
  const opened = (socket) => new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error(`${socket.url} failed`));
  });
  const messages = (socket) => {
    const queue = [];
    const waiting = [];
    socket.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (waiting.length) waiting.shift()(message);
      else queue.push(message);
    };
    return () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((resolve) => waiting.push(resolve)));
  };
  return (async () => {
    const bootstrap = new WebSocket(`${BRIDGE}/corvantile/bootstrap`, 'corvantile.bootstrap.v1');
    const nextTicket = messages(bootstrap);
    await opened(bootstrap);
    const ticket = await nextTicket();
    const session = new WebSocket(`${BRIDGE}/corvantile/v1?token=${ticket.payload.token}`, 'corvantile.v1');
    const next = messages(session);
    await opened(session);
    const times = [];
    for (let revision = 1; revision <= count; revision += 1) {
      const start = performance.now();
      session.send(JSON.stringify({ v: 1, type: 'selection.plan',
        payload: { revision, trainee: { card_id: 100101, base_chara_id: 1001 } } }));
      for (;;) {
        const message = await Promise.race([next(), new Promise((resolve) => setTimeout(() => resolve(null), 10000))]);
        if (message === null) { times.push(10000); break; }
        if (message.type === 'selection.status' && message.payload.revision === revision) {
          times.push(performance.now() - start);
          break;
        }
      }
      await new Promise((resolve) => setTimeout(resolve, gapMs));
    }
    session.close(1000);
    return times;
  })();
}

async function timedPairing(browser) {
  const tab = await browser.newPage();
  await tab.goto(`http://localhost:${PAGE_PORT}/`);
  const start = Date.now();
  const pairing = await tab.evaluate(() => pair());  // the page script's own pairing step
  const ms = Date.now() - start;
  checkPairing(pairing);
  await tab.close();
  return ms;
}

function parseArguments(argv) {
  const split = argv.indexOf('--');
  if (split < 0 || split === argv.length - 1) throw new Error('usage: flood_test.mjs -- <host command>');
  return argv.slice(split + 1);
}

async function main() {
  const hostCommand = parseArguments(process.argv.slice(2));
  const servers = [await servePage(), await serveAttackPage(PUBLIC_PAGE_PORT, PUBLIC_PAGE),
    await serveAttackPage(LOOPBACK_PAGE_PORT, LOOPBACK_PAGE)];
  const host = startHost(hostCommand);
  let browser;
  let failure;
  const guard = setTimeout(() => {
    console.error(`flood test: no verdict within ${TEST_TIMEOUT_MS} ms`);
    host.child.kill();
    process.exit(1);
  }, TEST_TIMEOUT_MS);
  try {
    await host.ready;
    browser = await chromium.launch({
      executablePath: findChromium(),
      headless: true,
      args: [`--ip-address-space-overrides=127.0.0.1:${PUBLIC_PAGE_PORT}=public`],
    });
    const results = {};
    for (const [name, port] of [['public page', PUBLIC_PAGE_PORT], ['loopback page', LOOPBACK_PAGE_PORT]]) {
      const attacker = await browser.newPage();
      await attacker.goto(`http://127.0.0.1:${port}/`);
      await new Promise((resolve) => setTimeout(resolve, FLOOD_WARM_UP_MS));
      const player = await browser.newPage();
      await player.goto(`http://localhost:${PAGE_PORT}/`);
      const reports = await player.evaluate(playerSendsPlans, [PLANS, PLAN_GAP_MS]);
      const pairingMs = await timedPairing(browser);
      const attempts = await attacker.evaluate(() => window.attempts);
      await player.close();
      await attacker.close();
      const slowest = Math.max(...reports);
      console.log(`[measured] ${name}: ${attempts} fetches, plan reports ${Math.min(...reports).toFixed(1)} to ` +
        `${slowest.toFixed(1)} ms, a second tab paired in ${pairingMs} ms`);
      results[name] = { attempts, slowest, pairingMs };
      check(attempts > 10, `the ${name} kept fetching`, attempts);
      check(slowest < REPORT_BOUND_MS, `every plan report beside the ${name} within ${REPORT_BOUND_MS} ms`, reports);
      check(pairingMs < PAIRING_BOUND_MS, `a second tab paired beside the ${name} within ${PAIRING_BOUND_MS} ms`,
        pairingMs);
    }
  } catch (error) {
    failure = error;
  } finally {
    if (browser) await browser.close();
    for (const server of servers) server.close();
    host.child.stdin.end();
  }
  const verdict = await host.exited;
  clearTimeout(guard);
  const output = host.output();
  if (!failure) {
    // A flood of refused connections must not flood the host's log.
    const refusals = output.split(/\r?\n/).filter((line) => line.startsWith('log: [corvantile] connection ended: '));
    const summaries = output.split(/\r?\n/).filter((line) => / more connections refused in the last 10 s$/.test(line));
    if (refusals.length + summaries.length === 0) failure = new Error('the pages never reached the bridge');
    else if (refusals.length > 40) failure = new Error(`${refusals.length} refusal lines in the log`);
  }
  if (process.env.FLOOD_SHOW_LOG) process.stdout.write(output);
  if (failure || verdict !== 0) {
    process.stdout.write(output.replace(/^ready\r?\n/m, ''));
    throw failure ?? new Error(`the host judged the bridge's log: exit code ${verdict}`);
  }
  console.log('flood test: passed');
}

main().catch((error) => {
  console.error(`flood test: ${error.message}`);
  process.exit(1);
});
