// What a real Chromium page sees when the bridge ends its session: a message the bridge refuses
// (binary of any size, or a text that Chromium splits into several frames) is answered with a
// close the page can read, and a second tab takes the session over at once.
//
//   node close_test.mjs [--rounds 2] -- <bridge host command...> core --log
//
// The host must print its log (bridge_host's --log); the test checks the bridge's lines in it.
import { chromium } from 'playwright-core';
import { PAGE_PORT, check, checkPairing, findChromium, servePage, startHost } from './harness.mjs';

const TEST_TIMEOUT_MS = 280000;
const FIRST_MESSAGES = 4;  // hello, veterans.snapshot, selection.observed, selection.screen
const BINARY_SIZES = [10, 1000, 8000, 20000, 100000];
// Chromium sends a text of up to 131,000 bytes in one frame and splits a longer one.
const LARGEST_SINGLE_FRAME_TEXT = 131000;
const SPLIT_TEXT_SIZES = [131001, 200000, 524288];
const UNSUPPORTED = { code: 1003, reason: 'fragmented or unsupported frame', wasClean: true };
// Chromium stops sending a split text at the close and counts a close with part of a message
// unsent as not clean, whatever the server does: for those the code and the reason must arrive.
const UNSUPPORTED_SPLIT = { ...UNSUPPORTED, wasClean: undefined };
const REPLACED = { code: 4001, reason: 'replaced by a newer connection', wasClean: true };
const TAKE_OVER_MS = 1000;

const plan = (revision) => ({ revision, trainee: { card_id: 100101, base_chara_id: 1001 } });
const LATE_PLAN = plan(7);
const NEW_TAB_PLAN = plan(9);

function parseArguments(argv) {
  const split = argv.indexOf('--');
  if (split < 0 || split === argv.length - 1) throw new Error('usage: close_test.mjs [--rounds N] -- <host command>');
  const options = { rounds: 2 };
  const flags = argv.slice(0, split);
  for (let i = 0; i < flags.length; i += 2) {
    if (flags[i] === '--rounds') options.rounds = Number(flags[i + 1]);
    else throw new Error(`unknown option ${flags[i]}`);
  }
  return { options, host: argv.slice(split + 1) };
}

function sameClose(close, expected) {
  return close.code === expected.code && close.reason === expected.reason &&
    (expected.wasClean === undefined || close.wasClean === expected.wasClean);
}

async function refusedMessages(page, rounds) {
  const cases = [...BINARY_SIZES.map((size) => ['binary', size]), ...SPLIT_TEXT_SIZES.map((size) => ['text', size])];
  for (let round = 1; round <= rounds; round += 1) {
    for (const [kind, size] of cases) {
      const close = await page.evaluate(([count, k, n]) => window.bridgeTest.refused(count, k, n),
        [FIRST_MESSAGES, kind, size]);
      const expected = kind === 'binary' ? UNSUPPORTED : UNSUPPORTED_SPLIT;
      check(sameClose(close, expected), `round ${round}: the close after a ${size}-byte ${kind} message`, close);
    }
  }
  return rounds * cases.length;
}

async function secondTab(browser) {
  const tabA = await browser.newPage();
  const tabB = await browser.newPage();
  await tabA.goto(`http://localhost:${PAGE_PORT}/`);
  await tabB.goto(`http://localhost:${PAGE_PORT}/`);

  const a = await tabA.evaluate((count) => window.bridgeTest.hold(count), FIRST_MESSAGES);
  checkPairing(a.pairing);
  const b = await tabB.evaluate((count) => window.bridgeTest.hold(count), FIRST_MESSAGES);
  checkPairing(b.pairing);
  check(b.first[0].type === 'hello', 'the new tab is greeted', b.first);
  check(b.ms < TAKE_OVER_MS, `the new tab paired and opened its session within ${TAKE_OVER_MS} ms`, b.ms);

  const closeA = await tabA.evaluate(() => window.bridgeTest.heldClose());
  check(sameClose(closeA, REPLACED), 'the old tab is told it was replaced', closeA);
  const stateA = await tabA.evaluate((p) => window.bridgeTest.heldSend(p), LATE_PLAN);
  check(stateA === 3, 'the old tab\'s socket is closed', stateA);

  const after = await tabB.evaluate((p) => window.bridgeTest.heldPlan(p), NEW_TAB_PLAN);
  const statuses = after.filter((message) => message.type === 'selection.status').map((message) => message.payload);
  check(statuses.length === 1 && statuses[0].revision === NEW_TAB_PLAN.revision && statuses[0].state === 'selected',
    'the new tab\'s plan is selected, and nothing of the old tab\'s plan reaches it', statuses);
  await tabA.close();
  await tabB.close();
  return b.ms;
}

function checkLog(output, refusals) {
  const lines = output.split(/\r?\n/).filter((line) => line.startsWith('log: ')).map((line) => line.slice(5));
  const count = (text) => lines.filter((line) => line === text).length;
  check(count('[corvantile] connection ended: fragmented or unsupported frame') === refusals,
    'every refused message ended its session with the reason', refusals);
  check(count('[corvantile] connection ended: replaced by a newer connection') === 1, 'the replaced session is logged');
  check(!lines.some((line) => line.startsWith(`[corvantile] selection plan received: revision=${LATE_PLAN.revision};`)),
    'the old tab\'s late plan reached nobody');
  check(lines.some((line) => line.startsWith(`[corvantile] selection plan received: revision=${NEW_TAB_PLAN.revision};`)),
    'the new tab\'s plan reached the bridge');
}

async function main() {
  const { options, host: hostCommand } = parseArguments(process.argv.slice(2));
  const pageServer = await servePage();
  const host = startHost(hostCommand);
  let browser;
  let failure;
  let refusals = 0;
  let takeOverMs;
  const guard = setTimeout(() => {
    console.error(`close test: no verdict within ${TEST_TIMEOUT_MS} ms`);
    host.child.kill();
    process.exit(1);
  }, TEST_TIMEOUT_MS);
  try {
    await host.ready;
    browser = await chromium.launch({ executablePath: findChromium(), headless: true });
    const page = await browser.newPage();
    await page.goto(`http://localhost:${PAGE_PORT}/`);
    const answer = await page.evaluate(([count, size]) => window.bridgeTest.largestHello(count, size),
      [FIRST_MESSAGES, LARGEST_SINGLE_FRAME_TEXT]);
    check(answer === 'hello.ok', `a ${LARGEST_SINGLE_FRAME_TEXT}-byte text arrives in one frame`, answer);
    refusals = await refusedMessages(page, options.rounds);
    await page.close();
    takeOverMs = await secondTab(browser);
  } catch (error) {
    failure = error;
  } finally {
    if (browser) await browser.close();
    pageServer.close();
    host.child.stdin.end();
  }
  const verdict = await host.exited;
  clearTimeout(guard);
  const output = host.output();
  if (!failure) {
    try {
      checkLog(output, refusals);
    } catch (error) {
      failure = error;
    }
  }
  if (failure) {
    process.stdout.write(output.replace(/^ready\r?\n/m, ''));
    throw failure;
  }
  if (verdict !== 0) throw new Error(`the bridge host judged its log unsound (exit ${verdict})`);
  console.log(`close test: ${refusals} refused messages closed with 1003; a second tab took over in ${takeOverMs.toFixed(0)} ms`);
}

main().then(
  () => console.log('close test: passed'),
  (error) => {
    console.error(`close test: FAILED: ${error.message}`);
    process.exit(1);
  },
);
