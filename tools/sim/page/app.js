// Demo client of the Corvantile Companion bridge: pairs, shows the snapshot, sends selection plans.
"use strict";

const BRIDGE = "ws://127.0.0.1:17823";
const state = { socket: null, revision: 0, veterans: [], guests: [], favorites: [] };
const $ = (id) => document.getElementById(id);

function logMessage(text) {
  const item = document.createElement("li");
  item.textContent = new Date().toISOString().slice(11, 23) + " " + text;
  $("status-log").prepend(item);
}

function firstOf(record, names) {
  for (const name of names) if (record && record[name] !== undefined && record[name] !== null) return record[name];
  return undefined;
}
const idOf = (r) => firstOf(r, ["trained_chara_id", "TrainedCharaId", "_id", "id"]);
const cardOf = (r) => firstOf(r, ["card_id", "CardId", "_cardId"]);

// A bootstrap connection hands out one pair ticket; the session connection presents it.
function fetchTicket() {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(BRIDGE + "/corvantile/bootstrap", "corvantile.bootstrap.v1");
    socket.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.type === "pair.ticket") resolve(message.payload.token);
    };
    socket.onerror = () => reject(new Error("bootstrap connection failed"));
    socket.onclose = () => reject(new Error("bootstrap closed without a ticket"));
  });
}

async function connect() {
  $("connection").textContent = "pairing";
  let token;
  try {
    token = await fetchTicket();
  } catch (error) {
    $("connection").textContent = "pairing failed";
    logMessage(error.message);
    return;
  }
  const socket = new WebSocket(BRIDGE + "/corvantile/v1?token=" + token, "corvantile.v1");
  state.socket = socket;
  socket.onopen = () => { $("connection").textContent = "connected"; $("send-plan").disabled = false; };
  socket.onclose = () => { $("connection").textContent = "disconnected"; $("send-plan").disabled = true; };
  socket.onmessage = (event) => handle(JSON.parse(event.data));
}

function handle(message) {
  const payload = message.payload;
  switch (message.type) {
    case "hello":
    case "hello.ok":
      $("plugin-version").textContent = payload.plugin_version;
      $("capabilities").textContent = payload.capabilities.join(", ") || "none";
      logMessage(message.type + " " + payload.capabilities.join(","));
      break;
    case "veterans.snapshot":
      showSnapshot(payload);
      logMessage("veterans.snapshot revision=" + payload.revision + " veterans=" + payload.trained_chara_array.length);
      break;
    case "selection.status":
      $("last-status").textContent = payload.state + (payload.reason ? " (" + payload.reason + ")" : "");
      $("last-status").dataset.state = payload.state;
      logMessage("selection.status " + JSON.stringify(payload));
      break;
    case "selection.observed":
      $("observed").textContent = JSON.stringify(payload);
      showOwnedCards(payload.owned_trainee_card_ids || []);
      logMessage("selection.observed revision=" + payload.revision);
      break;
    case "selection.screen":
      $("screen").textContent = payload.active ? "shown" : "hidden";
      logMessage("selection.screen active=" + payload.active);
      break;
    default:
      logMessage(message.type + " " + JSON.stringify(payload));
  }
}

function row(cells) {
  const tr = document.createElement("tr");
  for (const cell of cells) {
    const td = document.createElement("td");
    td.textContent = cell === undefined ? "" : String(cell);
    tr.append(td);
  }
  return tr;
}

function showSnapshot(payload) {
  state.revision = payload.revision;
  state.veterans = payload.trained_chara_array;
  state.guests = payload.guest_chara_array;
  state.favorites = payload.trained_chara_favorite_array || [];
  $("revision").textContent = "revision " + payload.revision;
  const favourite = new Set(state.favorites.map((f) => f.trained_chara_id));
  $("veterans").replaceChildren(...state.veterans.map((v) =>
    row([idOf(v), cardOf(v), firstOf(v, ["rank_score", "RankScore", "_rankScore"]), favourite.has(idOf(v)) ? "★" : ""])));
  $("guests").replaceChildren(...state.guests.map((g) =>
    row([idOf(g), cardOf(g), g._corvantile_source, g._corvantile_owner_name || g._corvantile_owner_viewer_id])));
  for (const id of ["parent-a", "parent-b"]) fillParents($(id));
}

function fillParents(select) {
  const keep = select.value;
  const options = [new Option("(empty)", "")];
  for (const v of state.veterans) options.push(new Option("owned " + idOf(v) + " card " + cardOf(v), "owned:" + idOf(v) + ":"));
  for (const g of state.guests) {
    if (g._corvantile_source !== "rental") continue;
    options.push(new Option("rental " + idOf(g) + " from " + (g._corvantile_owner_name || g._corvantile_owner_viewer_id),
                            "rental:" + idOf(g) + ":" + g._corvantile_owner_viewer_id));
  }
  select.replaceChildren(...options);
  select.value = keep;
}

function showOwnedCards(cards) {
  const select = $("trainee-card");
  const keep = select.value;
  select.replaceChildren(new Option("(none)", ""), ...cards.map((c) => new Option(String(c), String(c))));
  select.value = keep;
}

function parentTarget(value) {
  if (!value) return null;
  const [source, id, owner] = value.split(":");
  return { trained_chara_id: Number(id), owner_viewer_id: owner ? Number(owner) : null, source };
}

let planRevision = 0;
function sendPlan() {
  const payload = { revision: Date.now() * 10 + (planRevision++ % 10) };
  const card = Number($("trainee-card").value);
  if (card) payload.trainee = { card_id: card, base_chara_id: Math.floor(card / 100) };
  const a = parentTarget($("parent-a").value);
  const b = parentTarget($("parent-b").value);
  if (a || b) payload.parents = { a, b };
  if (!payload.trainee && !payload.parents) { logMessage("nothing to plan"); return; }
  $("last-status").textContent = "sent";
  $("last-status").dataset.state = "sent";
  state.socket.send(JSON.stringify({ v: 1, type: "selection.plan", payload }));
  logMessage("selection.plan " + JSON.stringify(payload));
}

$("connect").addEventListener("click", connect);
$("send-plan").addEventListener("click", sendPlan);
if (new URLSearchParams(location.search).has("autoconnect")) connect();
