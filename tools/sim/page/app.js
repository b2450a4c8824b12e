// Demo client of the Corvantile Companion bridge: pairs, shows the snapshot, sends selection plans
// and shows what the plug-in reports back.
"use strict";

const BRIDGE = "ws://127.0.0.1:17823";
const state = { socket: null, veterans: [], guests: [], favorites: new Map(), planRevision: 0 };
const $ = (id) => document.getElementById(id);

function logMessage(text) {
  const item = document.createElement("li");
  item.textContent = new Date().toISOString().slice(11, 23) + " " + text;
  $("status-log").prepend(item);
  while ($("status-log").children.length > 200) $("status-log").lastChild.remove();
}

function show(element, text, dataState) {
  element.textContent = text;
  element.dataset.state = dataState;
}

// A bootstrap connection hands out one pair ticket; the session connection presents it.
function fetchTicket() {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(BRIDGE + "/corvantile/bootstrap", "corvantile.bootstrap.v1");
    socket.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.type === "pair.ticket") resolve(message.payload.token);
    };
    // The browser tells nothing more: no plug-in listening, or local network access refused.
    socket.onerror = () => reject(new Error("cannot reach the plug-in at " + BRIDGE));
    socket.onclose = () => reject(new Error("bootstrap closed without a ticket"));
  });
}

async function connect() {
  if (state.socket) return;
  $("connect").disabled = true;
  show($("connection"), "pairing", "pairing");
  let token;
  try {
    token = await fetchTicket();
  } catch (error) {
    show($("connection"), "pairing failed", "failed");
    $("connect").disabled = false;
    logMessage(error.message);
    return;
  }
  const socket = new WebSocket(BRIDGE + "/corvantile/v1?token=" + token, "corvantile.v1");
  state.socket = socket;
  socket.onopen = () => {
    show($("connection"), "connected", "connected");
    $("send-plan").disabled = false;
  };
  socket.onclose = (event) => {
    state.socket = null;
    show($("connection"), "disconnected", "disconnected");
    $("send-plan").disabled = true;
    $("connect").disabled = false;
    logMessage("closed " + event.code + (event.reason ? " " + event.reason : ""));
  };
  socket.onmessage = (event) => handle(JSON.parse(event.data));
}

function handle(message) {
  const payload = message.payload;
  switch (message.type) {
    case "hello":
    case "hello.ok":
      $("plugin-version").textContent = payload.plugin_version;
      $("capabilities").replaceChildren(...payload.capabilities.map((name) => {
        const badge = document.createElement("span");
        badge.className = "capability";
        badge.textContent = name;
        return badge;
      }));
      logMessage(message.type + " " + payload.capabilities.join(", "));
      break;
    case "veterans.snapshot":
      showSnapshot(payload);
      logMessage("veterans.snapshot revision=" + payload.revision + " veterans=" + payload.trained_chara_array.length +
                 " guests=" + payload.guest_chara_array.length +
                 " favourites=" + (payload.trained_chara_favorite_array || []).length);
      break;
    case "selection.status":
      showStatus(payload);
      logMessage("selection.status " + JSON.stringify(payload));
      break;
    case "selection.observed":
      showObserved(payload);
      logMessage("selection.observed " + JSON.stringify(payload));
      break;
    case "selection.screen":
      show($("screen"), payload.active ? "shown" : "hidden", payload.active ? "shown" : "hidden");
      logMessage("selection.screen active=" + payload.active);
      break;
    case "protocol.error":
      show($("last-status"), "protocol.error: " + payload.message, "error");
      logMessage("protocol.error " + payload.message);
      break;
    default:
      logMessage(message.type + " " + JSON.stringify(payload));
  }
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

const ownerOf = (g) => g._corvantile_owner_name || g._corvantile_owner_viewer_id;

function showSnapshot(payload) {
  state.veterans = payload.trained_chara_array;
  state.guests = payload.guest_chara_array;
  state.favorites = new Map((payload.trained_chara_favorite_array || []).map((f) => [f.trained_chara_id, f]));
  $("revision").textContent = "revision " + payload.revision + ", " + state.veterans.length + " veterans, " +
                              state.favorites.size + " favourites";
  $("veterans").replaceChildren(...state.veterans.map((v) => {
    const favorite = state.favorites.get(v.trained_chara_id);
    return cells([v.trained_chara_id, v.card_id, v.nickname, v.rank_score, favorite ? "★ " + favorite.memo : ""]);
  }));
  $("guests").replaceChildren(...state.guests.map((g) =>
    cells([g.trained_chara_id, g.card_id, g._corvantile_source, ownerOf(g)])));
  for (const id of ["parent-a", "parent-b"]) fillParents($(id));
}

function fillParents(select) {
  const keep = select.value;
  const options = [new Option("(empty)", "")];
  for (const v of state.veterans) {
    options.push(new Option("owned " + v.trained_chara_id + " · card " + v.card_id + (v.nickname ? " · " + v.nickname : ""),
                            "owned:" + v.trained_chara_id + ":"));
  }
  for (const g of state.guests) {
    const source = g._corvantile_source;
    options.push(new Option(source.replace("_", " ") + " " + g.trained_chara_id + " · card " + g.card_id + " · " + ownerOf(g),
                            source + ":" + g.trained_chara_id + ":" + g._corvantile_owner_viewer_id));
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
    parts.push("trainee card " + payload.trainee.card_id + " (character " + payload.trainee.base_chara_id + ")");
    showOwnedCards(payload.owned_trainee_card_ids, payload.trainee.card_id);
  }
  if (payload.parents) parts.push("parent A " + describeParent(payload.parents.a) + ", parent B " + describeParent(payload.parents.b));
  $("observed").textContent = (parts.join("; ") || "nothing") + " · revision " + payload.revision;
  $("observed").dataset.card = payload.trainee ? payload.trainee.card_id : "";
}

function showOwnedCards(cards, entered) {
  const select = $("trainee-card");
  const keep = select.value;
  select.replaceChildren(new Option("(none)", ""),
                         ...cards.map((c) => new Option(c + (c === entered ? " (entered)" : ""), String(c))));
  select.value = keep;
}

function showStatus(payload) {
  const text = payload.state + (payload.reason ? " (" + payload.reason + ")" : "") + " · revision " + payload.revision;
  show($("last-status"), text, payload.state);
  if (payload.target === "trainee" || (payload.state === "incompatible" && payload.card_id !== null)) {
    show($("trainee-status"), text, payload.state);
  }
  if (payload.target === "parents" || (payload.state === "incompatible" && payload.parents !== null)) {
    show($("parents-status"), text, payload.state);
  }
}

function parentTarget(value) {
  if (!value) return null;
  const [source, id, owner] = value.split(":");
  return { trained_chara_id: Number(id), owner_viewer_id: owner ? Number(owner) : null, source };
}

function sendPlan() {
  // Revisions only grow; the time keeps them growing across reloads of the page.
  state.planRevision = Math.max(state.planRevision + 1, Date.now());
  const payload = { revision: state.planRevision };
  const card = Number($("trainee-card").value);
  if (card) payload.trainee = { card_id: card, base_chara_id: Math.floor(card / 100) };
  const a = parentTarget($("parent-a").value);
  const b = parentTarget($("parent-b").value);
  if (a || b) payload.parents = { a, b };
  if (!payload.trainee && !payload.parents) {
    logMessage("nothing to plan: pick a trainee card or a parent");
    return;
  }
  show($("last-status"), "sent", "sent");
  if (payload.trainee) show($("trainee-status"), "sent", "sent");
  if (payload.parents) show($("parents-status"), "sent", "sent");
  state.socket.send(JSON.stringify({ v: 1, type: "selection.plan", payload }));
  logMessage("selection.plan " + JSON.stringify(payload));
}

$("connect").addEventListener("click", connect);
$("send-plan").addEventListener("click", sendPlan);
if (new URLSearchParams(location.search).has("autoconnect")) connect();
