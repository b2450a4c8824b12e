#!/usr/bin/env bash
# The simulator started without a terminal on its input runs until a signal comes, prints one ready
# line once the bridge listens, and stops cleanly on each signal given: the "sim: stopped" line and
# status 0. The version-2 entry point starts it too (its pumps fall to the host driver).
# Usage: tests/sim/stop_signals.sh "INT TERM" <simulator command...>
set -u
signals=$1
shift

fail() {
  echo "FAIL: $*"
  echo "--- simulator output ---"
  cat "$out"
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for signal in $signals; do
  for entry in v3 v2; do
    out=$work/$signal-$entry.out
    arguments=(--no-page --veterans 3)
    [[ $entry == v2 ]] && arguments+=(--v2)
    "$@" "${arguments[@]}" </dev/null >"$out" 2>&1 &
    pid=$!
    for _ in $(seq 600); do
      grep -q '^sim: ready: ' "$out" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if ! grep -q '^sim: ready: ' "$out"; then
      kill -KILL "$pid" 2>/dev/null
      fail "no ready line with the $entry entry point"
    fi
    kill "-$signal" "$pid"
    wait "$pid"
    status=$?
    ((status == 0)) || fail "SIG$signal ended the simulator with status $status"
    [[ $(grep -c '^sim: ready: ' "$out") == 1 ]] || fail "more than one ready line"
    [[ $(tail -n 1 "$out" | tr -d '\r') == "sim: stopped" ]] || fail "SIG$signal: the last line is not \"sim: stopped\""
    if [[ $entry == v2 ]]; then
      grep -q '^plugin: \[pumps\] .*CardSelect.OnUpdateCard=Tovrin host driver' "$out" ||
        fail "the --v2 run did not start through hachimi_init"
    fi
    echo "SIG$signal, $entry entry point: stopped cleanly"
  done
done
