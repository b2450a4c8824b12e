// The client library in the page as a web app holds it; the browser test calls these steps and reads
// every event the client dispatched, with the time it came.
import { CorvantileBridge } from "./corvantile-bridge.js";

const bridge = new CorvantileBridge();
const events = [];
for (const type of ["snapshot", "observed", "screen", "status", "state", "error"]) {
  bridge.addEventListener(type, (event) => events.push({ type, at: Date.now(), detail: summary(type, event.detail) }));
}

// Snapshots are large: the test needs their counts and a few records.
function summary(type, detail) {
  if (type === "snapshot") {
    return {
      revision: detail.revision, veterans: detail.veterans.length, guests: detail.guests.length,
      favorites: detail.favorites.length, favoritesLoaded: detail.favoritesLoaded, guestSources: detail.guestSources,
      firstRental: detail.guests.find((guest) => guest._corvantile_source === "rental"),
    };
  }
  if (type === "state" || type === "error") {
    const error = detail.error ? { reason: detail.error.reason, message: detail.error.message } : undefined;
    return { ...detail, error };
  }
  return detail;
}

const failure = (error) => ({ error: { reason: error.reason, message: error.message } });

window.steps = {
  events: (type) => events.filter((event) => !type || event.type === type),
  state: () => bridge.state,
  revision: () => bridge.revision,
  connect: () => bridge.connect().then((hello) => ({ hello }), failure),
  plan: (plan) => bridge.sendPlan(plan).then((result) => ({ result }), failure),
  // A plan whose promise the test reads later: the page goes on meanwhile.
  startPlan(plan) {
    const settled = bridge.sendPlan(plan).then((result) => ({ result }), failure);
    window.steps.started = settled;
    return bridge.revision;
  },
  finishPlan: () => window.steps.started,
  close: () => bridge.close(),

  // What a page sees of a handshake the bridge refuses: opened without the subprotocol.
  withoutSubprotocol() {
    return new Promise((resolve) => {
      const seen = [];
      const socket = new WebSocket("ws://127.0.0.1:17823/corvantile/bootstrap");
      socket.onopen = () => seen.push("open");
      socket.onerror = () => seen.push("error");
      socket.onclose = (event) => {
        seen.push(`close ${event.code}`);
        resolve(seen);
      };
    });
  },
};
