#!/usr/bin/env bash
# The real pmf-desktop under a virtual display: the page loads from the
# embedded table and answers a command, a screenshot shows it painted, and a
# second start hands over, ends with 0 and makes the first show its window.
# Usage: gtk_desktop_e2e.sh PMF_DESKTOP PMF_SCREENSHOT OUT_DIR
set -euo pipefail
desktop="$1" screenshot="$2" out="$3"
mkdir -p "$out"

if [[ -z "${PMF_E2E_INNER:-}" ]]; then
  # A display and a session bus of our own.
  export PMF_E2E_INNER=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
fi

# Named as a run folder: what a killed run leaves, the next test removes (tests/support/run_folder.hpp).
home="$(mktemp -d "${TMPDIR:-/tmp}/pmf-run-$$-XXXXXX")"
first_pid=
cleanup() {
  [[ -n "$first_pid" ]] && kill "$first_pid" 2>/dev/null && wait "$first_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
export PMF_DATA_HOME="$home" PMF_LOG=debug NO_AT_BRIDGE=1
log="$out/gtk-desktop.log"

fail() {
  echo "FAIL: $*" >&2
  echo "--- log of the first instance:" >&2
  cat "$log" >&2 || true
  exit 1
}

# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for ((i = 0; i < limit; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# The main window by its class: the tray's stand-in window (no system tray
# under Xvfb) carries the same name.
map_state() {
  local id
  id="$(xwininfo -root -tree 2>/dev/null | awk '/"Plover Mantic": \("pmf-desktop"/ {print $1; exit}')"
  [[ -n "$id" ]] && xwininfo -id "$id" 2>/dev/null | sed -n 's/.*Map State: //p'
}
is_viewable() { [[ "$(map_state)" == IsViewable ]]; }

# A hidden start, as start at log-on makes it: the page loads, the window stays hidden.
"$desktop" --hidden >"$log" 2>&1 &
first_pid=$!
wait_for 60 grep -q 'page loaded window="main"' "$log" || fail "the page did not load"
wait_for 30 grep -q 'answer delivered to the page window="main"' "$log" || fail "the page's first command got no answer"
# A window never shown has no X window yet, or an unmapped one.
if is_viewable; then fail "a hidden start shows the window"; fi

# The second start hands over and ends with 0 before it builds anything.
second_log="$out/gtk-desktop-second.log"
set +e
timeout 20 "$desktop" --from-second-start >"$second_log" 2>&1
code=$?
set -e
[[ $code -eq 0 ]] || fail "the second start ended with $code: $(cat "$second_log")"
if grep -q "page loaded" "$second_log"; then fail "the second start built a window"; fi
kill -0 "$first_pid" || fail "the first instance ended"
wait_for 20 is_viewable || fail "the first instance did not show its window (state $(map_state))"

# The page painted: many colours, not one empty surface.
shot="$out/gtk-desktop.png"
painted() {
  local colours
  colours="$("$screenshot" "$shot" | sed -n 's/.*colours=//p')"
  [[ -n "$colours" && "$colours" -ge 50 ]]
}
wait_for 30 painted || fail "the screenshot $shot shows no painted page"

# The page ran under its policy without console errors.
if grep -E "CONSOLE .*(ERROR|Refused)" "$log"; then fail "the page logged errors"; fi
echo "ok: page loaded, answered, handed over, painted ($shot)"
