// A real Chromium pairs with the bridge again and again, reads the first messages of each session,
// sends a plan and reads its "selection.status", then closes the tab.
//
//   node pair_test.mjs --rounds 50 --first hello,veterans.snapshot,selection.screen --plan withdraw
//                      [--capabilities a,b] [--roster 101,102] [--guests 201] [--favorites 101]
//                      -- <bridge host command...>
//
// The snapshot must hold the roster's trained characters; --guests names the rental guests (and
// means both guest kinds were published), --favorites the favourites (absent: no favourites member).
//
// The host command (tests/browser/bridge_host.cpp) prints "ready" once the bridge listens, and
// judges the bridge's log by its exit code after its standard input ends. The page is served on the
// web application's development origin, http://localhost:8787.
import { chromium } from 'playwright-core';
import { PAGE_PORT, check, checkPairing, findChromium, sameList, servePage, startHost } from './harness.mjs';

const TEST_TIMEOUT_MS = 280000;

// Plans by name, with the state their "selection.status" must report.
const PLANS = {
  select: { plan: { revision: 5, trainee: { card_id: 100101, base_chara_id: 1001 } }, state: 'selected' },
  withdraw: { plan: { revision: 3, trainee: null }, state: 'cleared' },
};

function parseArguments(argv) {
  const split = argv.indexOf('--');
  if (split < 0 || split === argv.length - 1) throw new Error('usage: pair_test.mjs [options] -- <host command>');
  const options = {
    rounds: 50, first: ['hello', 'selection.screen'], plan: 'withdraw', capabilities: null,
    roster: [], guests: null, favorites: null,
  };
  const ids = (value) => (value === '' ? [] : value.split(',').map(Number));
  const flags = argv.slice(0, split);
  for (let i = 0; i < flags.length; i += 2) {
    const [name, value] = [flags[i], flags[i + 1]];
    if (name === '--rounds') options.rounds = Number(value);
    else if (name === '--first') options.first = value.split(',');
    else if (name === '--plan') options.plan = value;
    else if (name === '--capabilities') options.capabilities = value === '' ? [] : value.split(',');
    else if (name === '--roster') options.roster = ids(value);
    else if (name === '--guests') options.guests = ids(value);
    else if (name === '--favorites') options.favorites = ids(value);
    else throw new Error(`unknown option ${name}`);
  }
  if (!PLANS[options.plan]) throw new Error(`unknown plan ${options.plan}`);
  return { options, host: argv.slice(split + 1) };
}

function checkFirst(first, options) {
  const types = first.map((message) => message.type);
  check(sameList(types, options.first), 'first messages', types);
  const hello = first[0].payload;
  check(hello.server === 'corvantile-companion' && hello.plugin_version === '0.3.9', 'hello', hello);
  check(hello.protocol === 1 && hello.protocol_version === 1, 'hello protocol', hello);
  check(Array.isArray(hello.capabilities) && hello.capabilities.every((c) => typeof c === 'string'),
    'hello capabilities', hello.capabilities);
  if (options.capabilities) check(sameList(hello.capabilities, options.capabilities), 'capabilities', hello.capabilities);

  const snapshot = first.find((message) => message.type === 'veterans.snapshot');
  if (snapshot) {
    const { payload } = snapshot;
    const ids = (records) => records.map((record) => record.trained_chara_id);
    check(Number.isInteger(payload.revision) && payload.revision >= 1, 'snapshot revision', payload.revision);
    check(sameList(ids(payload.trained_chara_array), options.roster), 'roster', ids(payload.trained_chara_array));
    // Guests given: the host published rental and (empty) event-rental guests; none: it published none.
    const guestsLoaded = options.guests !== null;
    check(sameList(ids(payload.guest_chara_array), options.guests || []), 'guests', payload.guest_chara_array);
    check(payload.guest_sources.rental_loaded === guestsLoaded && payload.guest_sources.event_rental_loaded === guestsLoaded,
      'guest sources', payload.guest_sources);
    if (options.favorites === null) {
      check(!('trained_chara_favorite_array' in payload), 'no favourites member');
    } else {
      check(sameList(ids(payload.trained_chara_favorite_array), options.favorites), 'favourites',
        payload.trained_chara_favorite_array);
    }
  }
}

async function main() {
  const { options, host: hostCommand } = parseArguments(process.argv.slice(2));
  // The page's port first, then the bridge's (the host takes it): every build takes them in this order.
  const pageServer = await servePage();
  const host = startHost(hostCommand);
  let browser;
  let failure;
  const guard = setTimeout(() => {
    console.error(`browser test: no verdict within ${TEST_TIMEOUT_MS} ms`);
    host.child.kill();
    process.exit(1);
  }, TEST_TIMEOUT_MS);
  try {
    await host.ready;
    browser = await chromium.launch({ executablePath: findChromium(), headless: true });
    const page = await browser.newPage();
    await page.goto(`http://localhost:${PAGE_PORT}/`);

    const started = Date.now();
    for (let round = 1; round <= options.rounds; round += 1) {
      let result;
      try {
        result = await page.evaluate((count) => window.bridgeTest.round(count), options.first.length);
        checkPairing(result.pairing);
        checkFirst(result.first, options);
        check(result.close.code === 1000 && result.close.reason === 'done', 'session close', result.close);
      } catch (error) {
        throw new Error(`round ${round}: ${error.message}`);
      }
    }
    const pairingMs = Date.now() - started;

    const { plan, state } = PLANS[options.plan];
    const planned = await page.evaluate(([count, message]) => window.bridgeTest.plan(count, message),
      [options.first.length, plan]);
    checkPairing(planned.pairing);
    checkFirst(planned.first, options);
    const status = planned.after[planned.after.length - 1].payload;
    check(status.revision === plan.revision && status.state === state, 'selection.status', status);
    await page.close();  // the tab goes away with its session open

    console.log(`browser test: ${options.rounds} pairings in ${pairingMs} ms ` +
      `(${(pairingMs / options.rounds).toFixed(1)} ms each); plan answered with "${state}"`);
  } catch (error) {
    failure = error;
  } finally {
    if (browser) await browser.close();
    pageServer.close();
    host.child.stdin.end();
  }
  const verdict = await host.exited;
  clearTimeout(guard);
  process.stdout.write(host.output().replace(/^ready\r?\n/m, ''));
  if (failure) throw failure;
  if (verdict !== 0) throw new Error(`the bridge host judged its log unsound (exit ${verdict})`);
}

main().then(
  () => console.log('browser test: passed'),
  (error) => {
    console.error(`browser test: FAILED: ${error.message}`);
    process.exit(1);
  },
);
