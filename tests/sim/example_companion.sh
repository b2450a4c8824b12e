#!/usr/bin/env bash
# The example companion loaded by the simulator after the plug-in, as the host loads it: it receives
# the roster and the shown screen, selects a trainee and two parents, reads each refusal's reason,
# is refused from its own thread and on a hidden screen, survives its own raising callback (where
# the platform lets C raise) and unregisters.
# Usage: tests/sim/example_companion.sh <companion library> <simulator command...>
set -u
companion=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT

{ sleep 3; echo hide; sleep 1; echo show; sleep 1; echo hide; sleep 1; echo quit; } |
  timeout 120 "$@" --no-page --console --veterans 3 --plugin "$companion" >"$out" 2>&1
status=$?

failed=0
expect() {
  if ! grep -qF -- "$1" "$out"; then
    echo "FAIL: missing line: $1"
    failed=1
  fi
}
expect "hachimi_init_v3 returned 1"
expect "companion: registered"
expect "companion: roster received: 3 veterans"
expect "companion: succession screen shown"
expect "companion: trainee selected"
expect "companion: parents selected"
expect "companion: parents with one not owned refused: -3 parent_b_not_owned"
expect "companion: parents from another thread refused: -3 not_main_thread"
expect "companion: parents on the hidden screen refused: -3 step_not_shown"
expect "companion: unregistered"
if grep -q "raising from the screen callback" "$out"; then
  expect "[companion] succession screen callback raised exception 0xE0001234"
  [[ $(grep -c "sim: the succession screen is hidden" "$out") == 2 ]] || { echo "FAIL: the game's Hide did not run twice"; failed=1; }
fi
expect "sim: stopped"
[[ $status == 0 ]] || { echo "FAIL: the simulator ended with status $status"; failed=1; }
if [[ $failed != 0 ]]; then
  echo "--- simulator output ---"
  cat "$out"
  exit 1
fi
if grep -q "raising from the screen callback" "$out"; then echo "example companion: ok, its raising callback survived"; else echo "example companion: ok"; fi
