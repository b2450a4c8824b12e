// Demo page of the Corvantile Companion bridge, on the client library: pairs, shows the snapshot,
// sends selection plans and shows what the plug-in reports back.
import { CorvantileBridge } from "./corvantile-bridge.js";

const bridge = new CorvantileBridge();
const $ = (id) => document.getElementById(id);
const LOG_LENGTH = 200;
const VETERAN_ROWS_IN_VIEW = 15;

const STATE_TEXT = {
  idle: "not connected",
  pairing: "pairing",
  connected: "connected",
  reconnecting: "reconnecting",
  replaced: "replaced by a newer page",
  closed: "disconnected",
};

function show(element, text, dataState) {
  element.textContent = text;
  element.dataset.state = dataState;
}

// The snapshot's arrays are long: the log names their lengths instead.
function abridged(message) {
  if (message.type !== "veterans.snapshot") return message;
  const payload = { ...message.payload };
  for (const name of ["trained_chara_array", "guest_chara_array", "trained_chara_favorite_array"]) {
    if (Array.isArray(payload[name])) payload[name] = [`… ${payload[name].length} records`];
  }
  return { ...message, payload };
}

// The page shows the player's message; the log adds the developer's hint.
function logError(error) {
  log(error.message, { reason: error.reason, hint: error.hint });
}

function log(title, value) {
  const item = document.createElement("li");
  const heading = document.createElement("div");
  heading.textContent = new Date().toISOString().slice(11, 23) + " " + title;
  item.append(heading);
  if (value !== undefined) {
    const body = document.createElement("pre");
    body.textContent = JSON.stringify(value, null, 2);
    item.append(body);
  }
  $("status-log").prepend(item);
  while ($("status-log").children.length > LOG_LENGTH) $("status-log").lastChild.remove();
}

function cells(values) {
  const tr = document.createElement("tr");
  for (const value of values) {
    const td = document.createElement("td");
    td.textContent = value === undefined || value === null ? "" : String(value);
    tr.append(td);
  }
  return tr;
}

const ownerOf = (guest) => guest._corvantile_owner_name || guest._corvantile_owner_viewer_id;
// The plug-in lists event-rental characters but cannot select them as parents.
const selectable = (guest) => guest._corvantile_source !== "event_rental";

function showSnapshot({ revision, veterans, guests, favorites }) {
  const favoriteOf = new Map(favorites.map((favorite) => [favorite.trained_chara_id, favorite]));
  $("revision").textContent = `revision ${revision}, ${veterans.length} veterans, ${favorites.length} favourites`;
  $("veterans").replaceChildren(...veterans.map((veteran) => {
    const favorite = favoriteOf.get(veteran.trained_chara_id);
    return cells([veteran.trained_chara_id, veteran.card_id, veteran.nickname, veteran.rank_score,
                  favorite ? "★ " + favorite.memo : ""]);
  }));
  fitRows($("veterans-scroll"), VETERAN_ROWS_IN_VIEW);
  $("guests").replaceChildren(...guests.map((guest) => {
    const row = cells([guest.trained_chara_id, guest.card_id, guest._corvantile_source.replace("_", " "), ownerOf(guest),
                       selectable(guest) ? "selectable" : "not selectable (event rental)"]);
    if (!selectable(guest)) row.classList.add("unavailable");
    return row;
  }));
  for (const id of ["parent-a", "parent-b"]) fillParents($(id), veterans, guests);
}

// The box shows whole rows, so its lower edge never cuts one in half and the last one scrolls fully
// into view.
function fitRows(box, rows) {
  box.style.maxHeight = "";
  const last = box.querySelectorAll("tbody tr")[rows - 1];
  if (!last) return;
  const top = box.getBoundingClientRect().top + box.clientTop;
  box.style.maxHeight = `${Math.ceil(last.getBoundingClientRect().bottom - top)}px`;
}

function fillParents(select, veterans, guests) {
  const keep = select.value;
  const options = [new Option("(empty)", "")];
  for (const veteran of veterans) {
    options.push(new Option(`owned ${veteran.trained_chara_id} · card ${veteran.card_id}` +
                            (veteran.nickname ? " · " + veteran.nickname : ""), `owned:${veteran.trained_chara_id}:`));
  }
  for (const guest of guests) {
    const source = guest._corvantile_source;
    const option = new Option(`${source.replace("_", " ")} ${guest.trained_chara_id} · card ${guest.card_id} · ${ownerOf(guest)}` +
                              (selectable(guest) ? "" : " (not selectable)"),
                              `${source}:${guest.trained_chara_id}:${guest._corvantile_owner_viewer_id}`);
    option.disabled = !selectable(guest);
    options.push(option);
  }
  select.replaceChildren(...options);
  select.value = keep;
}

function describeParent(parent) {
  if (!parent) return "empty";
  return parent.trained_chara_id + " " + parent.source + (parent.owner_viewer_id ? " of " + parent.owner_viewer_id : "");
}

function showObserved(payload) {
  const parts = [];
  if (payload.trainee) {
    parts.push(`trainee card ${payload.trainee.card_id} (character ${payload.trainee.base_chara_id})`);
    showOwnedCards(payload.owned_trainee_card_ids, payload.trainee.card_id);
  }
  if (payload.parents) parts.push(`parent A ${describeParent(payload.parents.a)}, parent B ${describeParent(payload.parents.b)}`);
  show($("observed"), (parts.join("; ") || "nothing") + " · revision " + payload.revision, "live");
  $("observed").dataset.card = payload.trainee ? payload.trainee.card_id : "";
  $("observed-age").textContent = "";
}

function showOwnedCards(cards, entered) {
  const select = $("trainee-card");
  const keep = select.value;
  select.replaceChildren(new Option("(none)", ""),
                         ...cards.map((card) => new Option(card + (card === entered ? " (entered)" : ""), String(card))));
  select.value = keep;
}

function statusText(status) {
  if (status.state === "pending") return `pending: waiting for the succession screen · revision ${status.revision}`;
  return status.state + (status.reason ? ` (${status.reason})` : "") + " · revision " + status.revision;
}

function showStatus(status) {
  const text = statusText(status);
  show($("last-status"), text, status.state);
  // An incompatible report answers the whole plan, without a target.
  if (status.target === "trainee" || (status.state === "incompatible" && status.card_id !== null)) {
    show($("trainee-status"), text, status.state);
  }
  if (status.target === "parents" || (status.state === "incompatible" && status.parents !== null)) {
    show($("parents-status"), text, status.state);
  }
}

// Once disconnected, what the page shows of the game is what it was, not what it is.
function markStale() {
  show($("screen"), $("screen").textContent.replace(/ \(.*\)$/, "") + " (when last connected)", "stale");
  if ($("observed").dataset.state === "live") {
    $("observed").dataset.state = "stale";
    $("observed-age").textContent = "(when last connected)";
  }
}

function parentTarget(value) {
  if (!value) return null;
  const [source, id, owner] = value.split(":");
  return { trained_chara_id: Number(id), owner_viewer_id: owner ? Number(owner) : null, source };
}

async function sendPlan() {
  const plan = {};
  const card = Number($("trainee-card").value);
  if (card) plan.trainee = { card_id: card };
  const a = parentTarget($("parent-a").value);
  const b = parentTarget($("parent-b").value);
  if (a || b) plan.parents = { a, b };
  if (!plan.trainee && !plan.parents) {
    log("nothing to plan: pick a trainee card or a parent");
    return;
  }
  show($("last-status"), "sent", "sent");
  if (plan.trainee) show($("trainee-status"), "sent", "sent");
  if (plan.parents) show($("parents-status"), "sent", "sent");
  try {
    const result = await bridge.sendPlan(plan);
    log(`plan revision ${result.revision} finished`);
  } catch (error) {
    show($("last-status"), error.message, "error");
    logError(error);
  }
}

async function connect() {
  try {
    await bridge.connect();
  } catch (error) {
    logError(error);  // the state event shows it too
  }
}

bridge.addEventListener("state", ({ detail }) => {
  show($("connection"), STATE_TEXT[detail.state], detail.state);
  const connected = detail.state === "connected";
  const busy = connected || detail.state === "pairing" || detail.state === "reconnecting";
  $("connect").disabled = busy;
  $("disconnect").disabled = !busy;
  $("send-plan").disabled = !connected;
  let text = "";
  if (detail.state === "reconnecting") text = `the connection dropped; pairing again in ${detail.retryInMs / 1000} s`;
  else if (detail.state === "replaced") text = "another page took over the bridge; connect to take it back";
  else if (detail.error) text = detail.error.message;
  $("connection-detail").textContent = text;
  if (!connected && detail.previous === "connected") markStale();
  if (connected) {
    $("plugin-version").textContent = bridge.hello.pluginVersion;
    $("capabilities").replaceChildren(...bridge.hello.capabilities.map((name) => {
      const badge = document.createElement("span");
      badge.className = "capability";
      badge.textContent = name;
      return badge;
    }));
  }
  log("state " + detail.state + (detail.code ? ` (close ${detail.code}${detail.reason ? " " + detail.reason : ""})` : ""));
});
bridge.addEventListener("message", ({ detail }) => {
  log((detail.direction === "sent" ? "sent " : "received ") + detail.message.type, abridged(detail.message));
});
bridge.addEventListener("snapshot", ({ detail }) => showSnapshot(detail));
bridge.addEventListener("observed", ({ detail }) => showObserved(detail));
bridge.addEventListener("screen", ({ detail }) => {
  show($("screen"), detail.active ? "shown" : "hidden", detail.active ? "shown" : "hidden");
});
bridge.addEventListener("status", ({ detail }) => showStatus(detail));
bridge.addEventListener("error", ({ detail }) => logError(detail.error));

$("connect").addEventListener("click", connect);
$("disconnect").addEventListener("click", () => bridge.close());
$("send-plan").addEventListener("click", sendPlan);
if (new URLSearchParams(location.search).has("autoconnect")) connect();
