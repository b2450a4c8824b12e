// What the browser tests share: the bridge host process, the page server on the web application's
// development origin (http://localhost:8787), the system's Chromium, and small checks.
import { spawn } from 'node:child_process';
import { accessSync, constants, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const PAGE_PORT = 8787;
const PORT_WAIT_MS = 120000;
const HOST_READY_TIMEOUT_MS = 150000;  // the host may wait for the port
const here = path.dirname(fileURLToPath(import.meta.url));

export function check(condition, what, detail) {
  if (!condition) throw new Error(`${what}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
}

// A bootstrap's result: its subprotocol, the pair ticket and an orderly close.
export function checkPairing(pairing) {
  check(pairing.protocol === 'corvantile.bootstrap.v1', 'bootstrap subprotocol', pairing.protocol);
  const { ticket } = pairing;
  check(ticket.v === 1 && ticket.type === 'pair.ticket', 'pair.ticket message', ticket);
  check(ticket.payload.port === 17823 && ticket.payload.expires_in_ms === 30000, 'ticket payload', ticket.payload);
  check(/^[0-9a-f]{64}$/.test(ticket.payload.token), 'ticket token');
  check(pairing.close.code === 1000 && pairing.close.reason === 'paired', 'bootstrap close', pairing.close);
  // A reset instead of an orderly end can throw the ticket away before the page reads it.
  check(pairing.close.wasClean, 'bootstrap connection ended without a reset', pairing.close);
}

export function sameList(a, b) { return JSON.stringify(a) === JSON.stringify(b); }

export function findChromium() {
  for (const folder of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(folder, 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error('chromium not found on PATH (scripts/setup installs it)');
}

// The host command (tests/browser/bridge_host.cpp) prints "ready" once the bridge listens, and
// judges the bridge's log by its exit code after its standard input ends.
export function startHost(command) {
  const child = spawn(command[0], command.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] });
  let output = '';
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`host not ready within ${HOST_READY_TIMEOUT_MS} ms`)),
      HOST_READY_TIMEOUT_MS);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (/^ready\r?$/m.test(output)) {
        clearTimeout(timer);
        resolve();
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`host exited with ${code} before it was ready:\n${output}`));
    });
  });
  return { child, ready, exited, output: () => output };
}

// The test page of page/, and `extra` files: each path to [file, content type].
export function servePage(extra = {}) {
  const files = {
    '/': ['index.html', 'text/html'],
    '/index.html': ['index.html', 'text/html'],
    '/bridge_client.js': ['bridge_client.js', 'text/javascript'],
    ...extra,
  };
  const server = http.createServer((request, response) => {
    const file = files[request.url.split('?')[0]];
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': file[1] }).end(readFileSync(path.resolve(here, 'page', file[0])));
  });
  // Another build's browser test may hold the page's port for a while.
  const deadline = Date.now() + PORT_WAIT_MS;
  const listen = (resolve, reject) => {
    server.once('error', (error) => {
      if (error.code !== 'EADDRINUSE' || Date.now() > deadline) reject(error);
      else setTimeout(() => listen(resolve, reject), 200);
    });
    server.listen(PAGE_PORT, '127.0.0.1', () => resolve(server));
  };
  return new Promise(listen);
}
