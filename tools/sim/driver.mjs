// Drives corvantile-sim from a Node script, as the browser test and the protocol document's examples
// do: one run without a terminal, taking console commands on its input (--console), its output kept
// line by line with the time each came.
import { spawn } from "node:child_process";

const READY_PREFIX = "sim: ready: ";
const STARTUP_TIMEOUT_MS = 60_000;
const STOP_TIMEOUT_MS = 10_000;

export class Simulator {
  // `output` collects the lines of every run, for a failure report.
  constructor(command, output = []) {
    this.output = output;
    this.lines = [];
    this.waiters = [];
    this.exited = null;
    this.child = spawn(command[0], [...command.slice(1), "--console"], { stdio: ["pipe", "pipe", "pipe"] });
    this.stopped = new Promise((resolve) => this.child.on("exit", (code, signal) => {
      this.exited = { code, signal };
      for (const waiter of this.waiters.splice(0)) waiter.reject(new Error(`the simulator ended (${signal || code}) before ${waiter.what}`));
      resolve(this.exited);
    }));
    let pending = "";
    this.child.stdout.setEncoding("utf8");
    this.child.stdout.on("data", (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf("\n")) >= 0) {
        const line = { text: pending.slice(0, end).replace(/\r$/, ""), at: Date.now() };
        pending = pending.slice(end + 1);
        this.lines.push(line);
        this.output.push(line.text);
        for (const waiter of [...this.waiters]) {
          if (waiter.matches(line.text)) {
            this.waiters.splice(this.waiters.indexOf(waiter), 1);
            waiter.resolve(line);
          }
        }
      }
    });
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (chunk) => this.output.push(...chunk.split("\n").filter((l) => l)));
    this.child.stdin.on("error", () => {});  // it may have ended already
    this.ready = this.line((text) => text.startsWith(READY_PREFIX), "its ready line", STARTUP_TIMEOUT_MS).then((line) => line.at);
  }

  // The first line from now on (or already seen, with `seen`) that matches.
  line(matches, what, timeout = 10_000, { seen = false } = {}) {
    if (seen) {
      const found = this.lines.find((line) => matches(line.text));
      if (found) return Promise.resolve(found);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`the simulator printed no ${what} within ${timeout} ms`));
      }, timeout);
      const waiter = {
        matches, what,
        resolve: (line) => { clearTimeout(timer); resolve(line); },
        reject: (error) => { clearTimeout(timer); reject(error); },
      };
      if (this.exited) waiter.reject(new Error(`the simulator has ended before ${what}`));
      else this.waiters.push(waiter);
    });
  }

  command(line) {
    this.output.push("> " + line);
    this.child.stdin.write(line + "\n");
  }

  // Stops it with the signal and requires its "sim: stopped" line and status 0.
  async stop(signal = "SIGTERM") {
    if (!this.exited) this.child.kill(signal);
    let timer;
    const end = await Promise.race([this.stopped, new Promise((r) => { timer = setTimeout(() => r(null), STOP_TIMEOUT_MS); })]);
    clearTimeout(timer);
    if (end === null) {
      this.child.kill("SIGKILL");
      throw new Error("the simulator did not stop on " + signal);
    }
    if (end.code !== 0) throw new Error("the simulator stopped with " + (end.signal || "status " + end.code));
    if (!this.lines.some((line) => line.text === "sim: stopped")) throw new Error("the simulator did not report its stop");
  }
}
