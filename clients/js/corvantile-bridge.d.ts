// Types of corvantile-bridge.js: the client, its events, and every message of the bridge protocol.
// They need no DOM library: with Node's types alone (EventTarget, CustomEvent, WebSocket) they check too.

export declare const DEFAULT_URL: "ws://127.0.0.1:17823";
export declare const PROTOCOL_VERSION: 1;
export declare const BOOTSTRAP_PATH: "/corvantile/bootstrap";
export declare const SESSION_PATH: "/corvantile/v1";
export declare const BOOTSTRAP_SUBPROTOCOL: "corvantile.bootstrap.v1";
export declare const SESSION_SUBPROTOCOL: "corvantile.v1";
export declare const REPLACED_CLOSE_CODE: 4001;

export type Capability =
  | "veterans.snapshot.v1"
  | "selection.trainee.v1"
  | "selection.parents.v1"
  | "selection.parents.rental.v1"
  | "selection.observed.v1"
  | "selection.screen.v1";

export declare const CAPABILITIES: Readonly<{
  snapshot: "veterans.snapshot.v1";
  trainee: "selection.trainee.v1";
  parents: "selection.parents.v1";
  rentalParents: "selection.parents.rental.v1";
  observed: "selection.observed.v1";
  screen: "selection.screen.v1";
}>;

// ---- messages --------------------------------------------------------------------------------------

export interface Envelope<Type extends string, Payload> {
  v: 1;
  type: Type;
  payload: Payload;
}

export interface PairTicketPayload {
  token: string;
  port: number;
  expires_in_ms: number;
}

export interface HelloPayload {
  server: "corvantile-companion";
  plugin_version: string;
  protocol: number;
  protocol_version: number;
  capabilities: Capability[];
}

export interface FactorInfo {
  factor_id: number;
  level?: number;
}

// The game's own record of a trained character: identified by trained_chara_id, the rest follows the
// game's version, so read it defensively.
export interface Veteran {
  trained_chara_id: number;
  card_id?: number;
  nickname?: string;
  rank?: number;
  rank_score?: number;
  factor_info_array?: FactorInfo[];
  [member: string]: unknown;
}

export type GuestSource = "rental" | "event_rental";

export interface Guest extends Veteran {
  _corvantile_guest: true;
  _corvantile_source: GuestSource;
  _corvantile_owner_viewer_id?: number;
  _corvantile_owner_name?: string;
  // Only on records from a server response, not on those read from the succession screen.
  _corvantile_event_rental?: boolean;
}

export interface Favorite {
  trained_chara_id: number;
  icon_type?: number;
  memo?: string;
  [member: string]: unknown;
}

export interface GuestSources {
  rental_loaded: boolean;
  event_rental_loaded: boolean;
}

export interface SnapshotPayload {
  revision: number;
  trained_chara_array: Veteran[];
  guest_chara_array: Guest[];
  guest_sources: GuestSources;
  trained_chara_favorite_array?: Favorite[];
}

export type ParentSourceName = "owned" | "rental" | "event_rental";

export interface ParentTarget {
  trained_chara_id: number;
  source: ParentSourceName;
  // Required for "rental" and "event_rental": the guest's _corvantile_owner_viewer_id.
  owner_viewer_id?: number | null;
}

export interface ReportedParent {
  trained_chara_id: number;
  source: ParentSourceName;
  owner_viewer_id: number | null;
}

export interface TraineeTarget {
  card_id: number;
  base_chara_id: number;
}

export interface ObservedPayload {
  revision: number;
  trainee?: TraineeTarget;
  owned_trainee_card_ids?: number[];
  parents?: {
    a: ReportedParent | null;
    b: ReportedParent | null;
    a_trained_chara_id: number | null;
    b_trained_chara_id: number | null;
  };
}

export interface ScreenPayload {
  active: boolean;
}

export type FinalState = "selected" | "not_owned" | "error" | "cleared";

export type StatusReason =
  | "capability_unavailable"
  | "card_id_base_mismatch"
  | "card_not_owned"
  | "character_button_info_id_offset_invalid"
  | "entry_card_id_offset_invalid"
  | "entry_info_offset_invalid"
  | "entry_info_unavailable"
  | "event_rental_parent_selection_disabled"
  | "guest_owner_unavailable"
  | "guest_parent_identity_mismatch"
  | "invalid_base_chara_id"
  | "invalid_card_id"
  | "invalid_trained_chara_id"
  | "member_card_list_bounds_invalid"
  | "member_card_list_class_unavailable"
  | "member_card_list_entry_unavailable"
  | "member_card_list_field_offset_invalid"
  | "member_card_list_items_field_missing"
  | "member_card_list_items_unavailable"
  | "member_card_list_offset_invalid"
  | "member_card_list_size_exceeds_array"
  | "member_card_list_size_field_missing"
  | "member_card_list_size_invalid"
  | "member_card_list_unavailable"
  | "module_not_ready"
  | "parent_a_not_owned"
  | "parent_a_selection_not_applied"
  | "parent_b_not_owned"
  | "parent_b_selection_not_applied"
  | "parent_state_unavailable"
  | "parent_state_unavailable_after_selection"
  | "revision_conflict"
  | "selected_parent_identity_unavailable"
  | "selection_changed_during_load"
  | "selection_method_unavailable"
  | "selection_methods_unavailable"
  | "selection_not_applied"
  | "stale_revision"
  | "superseded_by_newer_revision"
  | "unexpected_entry_info_class"
  | "unexpected_step_class"
  | "unexpected_trained_chara_class";

export interface TraineeStatusPayload {
  revision: number;
  target: "trainee";
  state: FinalState;
  base_chara_id: number | null;
  card_id: number | null;
  reason?: StatusReason;
}

export interface ParentsStatusPayload {
  revision: number;
  target: "parents";
  state: FinalState;
  parent_a_trained_chara_id: number | null;
  parent_b_trained_chara_id: number | null;
  parents: { a: ReportedParent | null; b: ReportedParent | null };
  reason?: StatusReason;
}

// The refusal of a whole plan that needs a capability the plug-in does not offer: no target.
export interface IncompatibleStatusPayload {
  revision: number;
  state: "incompatible";
  reason: "capability_unavailable";
  unavailable_capabilities: Capability[];
  base_chara_id: number | null;
  card_id: number | null;
  parents: {
    a: ReportedParent | null;
    b: ReportedParent | null;
    a_trained_chara_id: number | null;
    b_trained_chara_id: number | null;
  } | null;
}

export type StatusPayload = TraineeStatusPayload | ParentsStatusPayload | IncompatibleStatusPayload;

export interface ProtocolErrorPayload {
  message: string;
}

export interface VeteransAppliedPayload {
  revision: number;
  parsed: number;
  added: number;
  updated: number;
  removed: number;
  total: number;
}

export interface SelectionPlanPayload {
  revision: number;
  trainee?: TraineeTarget | null;
  parents?: {
    a?: ParentTarget | null;
    b?: ParentTarget | null;
    a_trained_chara_id?: number | null;
    b_trained_chara_id?: number | null;
  } | null;
}

export type ServerMessage =
  | Envelope<"hello", HelloPayload>
  | Envelope<"hello.ok", HelloPayload>
  | Envelope<"veterans.snapshot", SnapshotPayload>
  | Envelope<"selection.observed", ObservedPayload>
  | Envelope<"selection.screen", ScreenPayload>
  | Envelope<"selection.status", StatusPayload>
  | Envelope<"protocol.error", ProtocolErrorPayload>
  | Envelope<"pair.ticket", PairTicketPayload>;

export type BrowserMessage =
  | Envelope<"hello", null | Record<string, never>>
  | Envelope<"veterans.request", null | Record<string, never>>
  | Envelope<"veterans.applied", VeteransAppliedPayload>
  | Envelope<"selection.plan", SelectionPlanPayload>;

// ---- the client ------------------------------------------------------------------------------------

export type BridgeState = "idle" | "pairing" | "connected" | "reconnecting" | "replaced" | "closed";

export type BridgeErrorReason =
  | "unreachable"         // no plug-in listening, origin not admitted, or no local network permission
  | "session_refused"     // a ticket was issued, then the session was refused
  | "no_ticket"           // the bootstrap connection gave no pair ticket
  | "protocol_version"    // the plug-in speaks another protocol version
  | "protocol_error"      // the plug-in refused a plan (or sent something unreadable)
  | "capability_unavailable"
  | "invalid_plan"
  | "invalid_url"
  | "invalid_options"     // new CorvantileBridge() with options it cannot use
  | "not_connected"
  | "disconnected"        // the connection dropped before a plan's reports came
  | "replaced"            // a newer page took the session (close code 4001)
  | "closed"              // the page called close()
  | "closed_by_plugin"    // the plug-in ended the session with a close code (1002, 1003, 1009...)
  | "no_websocket";

// `message` is for the page's user; `hint` tells the page's developer what happened and what to change.
export declare class CorvantileBridgeError extends Error {
  readonly name: "CorvantileBridgeError";
  readonly reason: BridgeErrorReason;
  readonly hint: string;
  // protocol_error: the bridge's own text
  readonly bridgeMessage?: string;
  // capability_unavailable
  readonly unavailableCapabilities?: Capability[];
  // replaced, closed_by_plugin
  readonly code?: number;
  readonly bridgeReason?: string;
  // protocol_version
  readonly protocolVersion?: number;
}

export interface Hello {
  server: string;
  pluginVersion: string;
  protocolVersion: number;
  capabilities: Capability[];
}

export interface Snapshot {
  revision: number;
  veterans: Veteran[];
  guests: Guest[];
  guestSources: GuestSources;
  favorites: Favorite[];
  // false until the game delivered the favourite markers
  favoritesLoaded: boolean;
}

// A part of a plan that waits for the succession screen (the client's own word, never on the wire).
export interface PendingStatus {
  revision: number;
  target: "trainee" | "parents";
  state: "pending";
  reason: "succession_screen_not_shown";
}

export type StatusEventDetail = StatusPayload | PendingStatus;

export interface StateEventDetail {
  state: BridgeState;
  previous: BridgeState;
  // closed after a failed connect(), replaced, reconnecting after a failed attempt
  error?: CorvantileBridgeError;
  // reconnecting, replaced, closed without reconnection: the close that ended the session (none
  // after a failed attempt)
  code?: number;
  reason?: string;
  // reconnecting: when the next attempt starts
  retryInMs?: number;
}

export interface ErrorEventDetail {
  error: CorvantileBridgeError;
}

export interface MessageEventDetail {
  direction: "sent" | "received";
  message: ServerMessage | BrowserMessage;
}

export interface CorvantileBridgeEventMap {
  snapshot: CustomEvent<Snapshot>;
  observed: CustomEvent<ObservedPayload>;
  screen: CustomEvent<ScreenPayload>;
  status: CustomEvent<StatusEventDetail>;
  state: CustomEvent<StateEventDetail>;
  error: CustomEvent<ErrorEventDetail>;
  message: CustomEvent<MessageEventDetail>;
}

export interface OwnedPlanParent {
  trained_chara_id: number;
  source: "owned";
  owner_viewer_id?: number | null;
}

// A guest: its owner is the guest's _corvantile_owner_viewer_id.
export interface BorrowedPlanParent {
  trained_chara_id: number;
  source: "rental" | "event_rental";
  owner_viewer_id: number;
}

export type PlanParent = OwnedPlanParent | BorrowedPlanParent;

// null withdraws the trainee request; base_chara_id defaults to card_id divided by 100
export type PlanTrainee = { card_id: number; base_chara_id?: number } | null;
// null withdraws the parents request
export type PlanParents = { a?: PlanParent | null; b?: PlanParent | null } | null;

// A plan has a trainee, parents or both; a part left out stays as it is in the game.
export type Plan =
  | { trainee: PlanTrainee; parents?: PlanParents }
  | { trainee?: PlanTrainee; parents: PlanParents };

export interface PlanResult {
  revision: number;
  trainee?: TraineeStatusPayload | IncompatibleStatusPayload;
  parents?: ParentsStatusPayload | IncompatibleStatusPayload;
}

export interface WebSocketLike extends EventTarget {
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

export interface ReconnectOptions {
  // the wait before the first attempt after a drop; default 1000
  firstDelayMs?: number;
  // each further wait doubles up to this; default 30000
  maxDelayMs?: number;
}

export interface CorvantileBridgeOptions {
  // default DEFAULT_URL
  url?: string;
  // default globalThis.WebSocket; in Node a constructor whose sockets send the page's Origin header
  WebSocket?: new (url: string, protocol: string) => WebSocketLike;
  // how the client pairs again after a drop; false: it does not, the state turns closed
  reconnect?: false | ReconnectOptions;
  // default false: a first connect() that finds no plug-in ends closed; true: the client goes on
  // trying as after a drop (connect() still rejects with unreachable)
  retryUntilFound?: boolean;
}

export type BridgeListener<E> = ((event: E) => void) | { handleEvent(event: E): void };
export type BridgeListenerOptions = boolean | { capture?: boolean; once?: boolean; passive?: boolean; signal?: AbortSignal };

export declare class CorvantileBridge extends EventTarget {
  // the plug-in version this client comes with
  static readonly version: string;
  constructor(options?: CorvantileBridgeOptions);
  readonly url: string;
  readonly state: BridgeState;
  readonly hello: Hello | null;
  readonly snapshot: Snapshot | null;
  readonly observed: ObservedPayload | null;
  // null until the plug-in said
  readonly screenActive: boolean | null;
  // of the last plan sent
  readonly revision: number;

  connect(): Promise<Hello>;
  // resolves once connected; rejects when the client stops (closed, replaced) without connecting
  whenConnected(): Promise<Hello>;
  close(): void;
  // the current snapshot again ("veterans.request"); null while the game has delivered none
  requestSnapshot(): Promise<Snapshot | null>;
  sendPlan(plan: Plan): Promise<PlanResult>;

  addEventListener<K extends keyof CorvantileBridgeEventMap>(
    type: K, listener: (this: CorvantileBridge, event: CorvantileBridgeEventMap[K]) => void,
    options?: BridgeListenerOptions): void;
  addEventListener(type: string, listener: BridgeListener<Event> | null, options?: BridgeListenerOptions): void;
  removeEventListener<K extends keyof CorvantileBridgeEventMap>(
    type: K, listener: (this: CorvantileBridge, event: CorvantileBridgeEventMap[K]) => void,
    options?: boolean | { capture?: boolean }): void;
  removeEventListener(type: string, listener: BridgeListener<Event> | null, options?: boolean | { capture?: boolean }): void;
}
