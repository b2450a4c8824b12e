// The client as a web developer installs it: clients/js packed with npm, the tarball installed into
// an empty project (no registry needed: the package has no dependencies), imported there and type
// checked with `tsc --strict` under Node's module rules. And its version is the plug-in's.
//
//   node --test tests/client/package_test.mjs
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { CorvantileBridge } from "../../clients/js/corvantile-bridge.js";

const root = fileURLToPath(new URL("../../", import.meta.url));
const client = join(root, "clients/js");
const typescript = join(root, "tests/browser/node_modules/typescript/bin/tsc");
const nodeTypes = join(root, "tests/browser/node_modules/@types");
const manifest = JSON.parse(readFileSync(join(client, "package.json"), "utf8"));

const run = (command, args, cwd) => execFileSync(command, args, { cwd, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });

test("the package and the module carry the plug-in's version and its license", () => {
  const header = readFileSync(join(root, "src/support/version.h"), "utf8");
  const pluginVersion = header.match(/PLUGIN_VERSION = "([^"]+)"/)?.[1];
  assert.ok(pluginVersion, "src/support/version.h names no PLUGIN_VERSION");
  assert.equal(manifest.version, pluginVersion, "clients/js/package.json");
  assert.equal(CorvantileBridge.version, pluginVersion, "CorvantileBridge.version");
  assert.equal(manifest.license, "MIT");
  assert.equal(readFileSync(join(client, "LICENSE"), "utf8"), readFileSync(join(root, "LICENSE"), "utf8"),
               "clients/js/LICENSE differs from the repository's");
});

test("the packed package installs into an empty project, imports and type-checks there", (t) => {
  const work = mkdtempSync(join(tmpdir(), "corvantile-package-"));
  t.after(() => rmSync(work, { recursive: true, force: true }));
  const npm = ["--offline", "--no-audit", "--no-fund", "--loglevel=error", `--cache=${join(work, "npm-cache")}`];

  const [packed] = JSON.parse(run("npm", ["pack", "--json", "--pack-destination", work, ...npm], client));
  assert.deepEqual(packed.files.map((file) => file.path).sort(),
                   ["LICENSE", "corvantile-bridge.d.ts", "corvantile-bridge.js", "package.json"]);

  const project = join(work, "project");
  mkdirSync(project);
  writeFileSync(join(project, "package.json"), JSON.stringify({ name: "a-page", private: true, type: "module" }));
  run("npm", ["install", "--ignore-scripts", ...npm, join(work, packed.filename)], project);

  // What Node sees of it.
  const imported = run(process.execPath, ["--input-type=module", "-e",
    "import { CorvantileBridge, CAPABILITIES } from 'corvantile-bridge'; console.log(CorvantileBridge.version, CAPABILITIES.trainee);"],
    project);
  assert.equal(imported.trim(), `${manifest.version} selection.trainee.v1`);

  // What TypeScript sees of it, with Node's types and without the DOM library.
  writeFileSync(join(project, "page.ts"), `
import { CorvantileBridge, CorvantileBridgeError, type Plan, type Snapshot } from "corvantile-bridge";
const bridge = new CorvantileBridge({ reconnect: { firstDelayMs: 500 }, retryUntilFound: true });
const plan: Plan = { parents: { a: { trained_chara_id: 1000, source: "owned" }, b: null } };
bridge.addEventListener("snapshot", (event) => { const snapshot: Snapshot = event.detail; console.log(snapshot.revision); });
bridge.connect().then(() => bridge.sendPlan(plan), (error: unknown) => {
  if (error instanceof CorvantileBridgeError) console.log(error.message, error.hint);
});
// @ts-expect-error a rental parent names its owner
const unowned: Plan = { parents: { a: { trained_chara_id: 7, source: "rental" } } };
console.log(CorvantileBridge.version, unowned);
`);
  writeFileSync(join(project, "tsconfig.json"), JSON.stringify({
    compilerOptions: {
      target: "es2022", module: "nodenext", moduleResolution: "nodenext", lib: ["es2022"], strict: true, noEmit: true,
      types: ["node"], typeRoots: [nodeTypes],
    },
    files: ["page.ts"],
  }));
  try {
    run(process.execPath, [typescript, "-p", "tsconfig.json"], project);
  } catch (error) {
    assert.fail(`tsc --strict in the project that installed the package:\n${error.stdout}${error.stderr}`);
  }
});
