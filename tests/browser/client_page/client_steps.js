// What a test can ask of the client library, the same in a page and in Node: each step returns
// plain data, and every event the client dispatched is kept with the time it came.
export function clientSteps(bridge) {
  const events = [];
  for (const type of ["snapshot", "observed", "screen", "status", "state", "error"]) {
    bridge.addEventListener(type, (event) => events.push({ type, at: Date.now(), detail: summary(type, event.detail) }));
  }
  const failure = (error) => ({ error: { reason: error.reason, message: error.message, hint: error.hint } });
  const connect = () => bridge.connect().then((hello) => ({ hello }), failure);
  let started = null;
  let connectedWait = null;

  return {
    events: (type) => events.filter((event) => !type || event.type === type),
    state: () => bridge.state,
    revision: () => bridge.revision,
    connect,
    // connect(), then with the state it left the client in.
    connectAndState: () => connect().then((result) => ({ ...result, state: bridge.state })),
    // What a component mounted twice does: connect, close at once, connect again.
    connectAfterClose() {
      const first = bridge.connect().then(() => ({ hello: true }), failure);
      bridge.close();
      return Promise.all([first, connect()]).then(([abandoned, again]) => ({ abandoned, again, state: bridge.state }));
    },
    whenConnected() {
      connectedWait = bridge.whenConnected().then((hello) => ({ hello }), failure);
    },
    connectedWait: () => connectedWait,
    requestSnapshot: () => bridge.requestSnapshot().then(
      (snapshot) => ({ snapshot: snapshot && summary("snapshot", snapshot) }), failure),
    plan: (plan) => bridge.sendPlan(plan).then((result) => ({ result }), failure),
    // A plan whose promise the test reads later: the page goes on meanwhile.
    startPlan(plan) {
      started = bridge.sendPlan(plan).then((result) => ({ result }), failure);
      return bridge.revision;
    },
    finishPlan: () => started,
    close: () => bridge.close(),
  };
}

// Snapshots are large: the test needs their counts and a few records.
function summary(type, detail) {
  if (type === "snapshot") {
    return {
      revision: detail.revision, veterans: detail.veterans.length, guests: detail.guests.length,
      favorites: detail.favorites.length, favoritesLoaded: detail.favoritesLoaded, guestSources: detail.guestSources,
      firstRental: detail.guests.find((guest) => guest._corvantile_source === "rental"),
      veteranIds: detail.veterans.map((veteran) => veteran.trained_chara_id),
    };
  }
  if (type === "state" || type === "error") {
    const error = detail.error ? { reason: detail.error.reason, message: detail.error.message, hint: detail.error.hint } : undefined;
    return { ...detail, error };
  }
  return detail;
}
