import { chromium } from 'playwright-core';
import { PAGE_PORT, findChromium, servePage, startHost } from './harness.mjs';
const pageServer = await servePage();
const host = startHost(process.argv.slice(2));
await host.ready;
const browser = await chromium.launch({ executablePath: findChromium(), headless: true });
const page = await browser.newPage();
await page.goto(`http://localhost:${PAGE_PORT}/`);
const counts = {};
for (const size of [1000, 65536, 100000, 131000]) {
  counts[size] = {};
  for (let i = 0; i < 40; i++) {
    let r;
    try { r = await page.evaluate(([c, n]) => window.bridgeTest.largestHello(c, n), [4, size]); } catch (e) { r = 'error ' + e.message.slice(0, 60); }
    counts[size][r] = (counts[size][r] || 0) + 1;
  }
}
console.log(JSON.stringify(counts));
await browser.close(); pageServer.close(); host.child.stdin.end(); await host.exited;
