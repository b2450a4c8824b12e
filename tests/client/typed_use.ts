// Every call and event of the client, used as a typed page would: `tsc --noEmit --strict` checks the
// declarations beside corvantile-bridge.js against it, with the DOM library (tsconfig.json) and with
// Node's types instead (tsconfig.node.json), in the ctest client_declarations.
import {
  CAPABILITIES, CorvantileBridge, CorvantileBridgeError, DEFAULT_URL, PROTOCOL_VERSION, REPLACED_CLOSE_CODE,
  type BridgeState, type Capability, type Guest, type Hello, type PlanResult, type ServerMessage,
  type Snapshot, type StatusEventDetail, type Veteran,
} from "../../clients/js/corvantile-bridge.js";

const bridge = new CorvantileBridge({ url: DEFAULT_URL, reconnect: { firstDelayMs: 500, maxDelayMs: 10_000 }, retryUntilFound: true });
const inNode = new CorvantileBridge({ WebSocket: globalThis.WebSocket, reconnect: false });
inNode.close();
const version: string = CorvantileBridge.version;
console.log(version);

bridge.addEventListener("snapshot", (event) => {
  const { revision, veterans, guests, favorites, favoritesLoaded, guestSources } = event.detail;
  const first: Veteran | undefined = veterans[0];
  const rentals: Guest[] = guests.filter((guest) => guest._corvantile_source === "rental");
  const owner: number | undefined = rentals[0]?._corvantile_owner_viewer_id;
  const marked: boolean | undefined = rentals[0]?._corvantile_event_rental;
  const memo: string | undefined = favorites[0]?.memo;
  console.log(revision, first?.trained_chara_id, owner, marked, memo, favoritesLoaded, guestSources.rental_loaded);
});
bridge.addEventListener("observed", (event) => {
  const cards: number[] = event.detail.owned_trainee_card_ids ?? [];
  const parentA: number | null | undefined = event.detail.parents?.a?.trained_chara_id;
  console.log(event.detail.revision, event.detail.trainee?.card_id, cards, parentA);
});
bridge.addEventListener("screen", (event) => {
  const active: boolean = event.detail.active;
  console.log(active, bridge.screenActive);
});
bridge.addEventListener("status", (event) => {
  const status: StatusEventDetail = event.detail;
  if (status.state === "pending") {
    const waiting: "succession_screen_not_shown" = status.reason;
    console.log(status.target, waiting);
  } else if (status.state === "incompatible") {
    const missing: Capability[] = status.unavailable_capabilities;
    console.log(missing, status.card_id, status.parents?.a_trained_chara_id);
  } else if (status.target === "trainee") {
    console.log(status.card_id, status.base_chara_id, status.reason);
  } else {
    console.log(status.parents.b?.owner_viewer_id, status.parent_a_trained_chara_id, status.reason);
  }
});
bridge.addEventListener("state", (event) => {
  const state: BridgeState = event.detail.state;
  if (state === "replaced") console.log(event.detail.code === REPLACED_CLOSE_CODE, event.detail.reason);
  if (state === "reconnecting") console.log(event.detail.retryInMs);
  if (state === "closed" && event.detail.error) console.log(event.detail.error.reason);
  console.log(event.detail.previous, bridge.state);
});
bridge.addEventListener("error", (event) => {
  const error: CorvantileBridgeError = event.detail.error;
  const hint: string = error.hint;
  console.log(error.reason, error.message, hint, error.bridgeMessage, error.code);
});
bridge.addEventListener("message", (event) => {
  const message = event.detail.message;
  if (event.detail.direction === "received") {
    const received = message as ServerMessage;
    if (received.type === "veterans.snapshot") console.log(received.payload.trained_chara_array.length);
  }
  console.log(message.v === PROTOCOL_VERSION, message.type);
});

async function run(): Promise<void> {
  try {
    const hello: Hello = await bridge.connect();
    console.log(hello.pluginVersion, hello.protocolVersion, hello.capabilities.includes(CAPABILITIES.trainee));
  } catch (error) {
    if (error instanceof CorvantileBridgeError && error.reason === "unreachable") console.log(error.message);
    return;
  }
  const result: PlanResult = await bridge.sendPlan({
    trainee: { card_id: 101301 },
    parents: {
      a: { trained_chara_id: 1000, source: "owned" },
      b: { trained_chara_id: 40377102, source: "rental", owner_viewer_id: 305512098231 },
    },
  });
  console.log(result.revision, result.trainee?.state, result.parents?.state, bridge.revision);
  if (result.parents && "target" in result.parents) console.log(result.parents.parents.a?.source);
  await bridge.sendPlan({ trainee: null, parents: null });
  await bridge.sendPlan({ parents: { a: null, b: { trained_chara_id: 1001, source: "owned", owner_viewer_id: null } } });
  await bridge.sendPlan({ parents: { a: { trained_chara_id: 90000101, source: "event_rental", owner_viewer_id: 1 } } });
  // @ts-expect-error a rental parent names its owner
  await bridge.sendPlan({ parents: { b: { trained_chara_id: 40377102, source: "rental" } } });
  // @ts-expect-error a plan has a trainee or parents
  await bridge.sendPlan({});
  // @ts-expect-error the client numbers plans itself
  await bridge.sendPlan({ revision: 3, trainee: null });
  const again: Snapshot | null = await bridge.requestSnapshot();
  console.log(again?.veterans.length, bridge.hello?.capabilities, bridge.snapshot?.revision, bridge.observed?.revision, bridge.url);
  bridge.close();
}

// A part that waits for the connection another part opens.
async function later(): Promise<void> {
  const hello: Hello = await bridge.whenConnected();
  console.log(hello.capabilities);
}
void later();

void run();
