#!/usr/bin/env bash
# The real pmf-desktop in the tray, with a StatusNotifier host of our own on a
# private session bus (Xvfb has no panel): a start with --hidden registers the
# tray and keeps the window hidden, the menu carries the seven items with
# their texts and the first-run start-at-log-on check, "Open" shows the
# window with the application's icon, and the exit item ends the process with
# 0 when nothing is in flight. (The exit with work in flight, asked in the
# page, is tests/gtk/gtk_app_quit_test.cpp: from outside the process no
# transfer can be started without driving the page.)
# Usage: gtk_tray_e2e.sh PMF_DESKTOP TRAY_HOST OUT_DIR
set -euo pipefail
desktop="$1" host="$2" out="$3"
mkdir -p "$out"

if [[ -z "${PMF_E2E_INNER:-}" ]]; then
  export PMF_E2E_INNER=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
fi

# Named as a run folder: what a killed run leaves, the next test removes (tests/support/run_folder.hpp).
home="$(mktemp -d "${TMPDIR:-/tmp}/pmf-run-$$-XXXXXX")"
watcher_pid= app_pid=
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [[ -n "$watcher_pid" ]] && kill "$watcher_pid" 2>/dev/null && wait "$watcher_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
export PMF_DATA_HOME="$home" PMF_LOG=debug NO_AT_BRIDGE=1
log="$out/gtk-tray.log"
watch_log="$out/gtk-tray-watcher.log"

fail() {
  echo "FAIL: $*" >&2
  echo "--- log of pmf-desktop:" >&2
  cat "$log" >&2 || true
  echo "--- watcher:" >&2
  cat "$watch_log" >&2 || true
  exit 1
}

wait_for() {
  local limit=$(( $1 * 10 )); shift
  for ((i = 0; i < limit; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

main_window() { xwininfo -root -tree 2>/dev/null | awk '/"Plover Mantic": \("pmf-desktop"/ {print $1; exit}'; }
map_state() {
  local id; id="$(main_window)"
  [[ -n "$id" ]] && xwininfo -id "$id" 2>/dev/null | sed -n 's/.*Map State: //p'
}
is_viewable() { [[ "$(map_state)" == IsViewable ]]; }
running() { kill -0 "$app_pid" 2>/dev/null; }

# The watcher must own its name before the indicator looks for it, or the
# indicator falls back to an XEmbed icon.
"$host" watch >"$watch_log" 2>&1 &
watcher_pid=$!
wait_for 10 grep -q '^ready' "$watch_log" || fail "the watcher did not start"

"$desktop" --hidden >"$log" 2>&1 &
app_pid=$!
wait_for 60 grep -q '^item ' "$watch_log" || fail "the tray did not register with the watcher"
read -r _ bus path < <(grep -m1 '^item ' "$watch_log")

props="$("$host" item "$bus" "$path")" || fail "the tray item's properties cannot be read"
grep -qx 'Id=pmf-main-tray' <<<"$props" || fail "tray id: $props"
grep -qx 'Title=Plover Mantic' <<<"$props" || fail "tray title: $props"
grep -qx 'Status=Active' <<<"$props" || fail "tray status: $props"
menu_path="$(sed -n 's/^Menu=//p' <<<"$props")"
[[ -n "$menu_path" ]] || fail "the tray has no menu: $props"

wait_for 60 grep -q 'page loaded window="main"' "$log" || fail "the page did not load"
if is_viewable; then fail "a hidden start shows the window"; fi

# The menu as the host shows it: id, type, toggle, state, enabled, label.
menu="$("$host" menu "$bus" "$menu_path")" || fail "the menu cannot be read"
echo "$menu" >"$out/gtk-tray-menu.txt"
labels="$(awk -F'\t' '$2 != "separator" {print $6}' <<<"$menu")"
expected="Open Plover Mantic
Render jobs
Plug-ins
Pause transfers
Check for updates
Start at login
Exit Plover Mantic"
[[ "$labels" == "$expected" ]] || fail "menu texts:
$labels"
[[ "$(awk -F'\t' '$2 == "separator"' <<<"$menu" | wc -l)" -ge 1 ]] || fail "no separators: $menu"
# The first run switches start at log-on on, and the item shows it.
autostart="$(awk -F'\t' '$6 == "Start at login"' <<<"$menu")"
[[ "$(cut -f3,4 <<<"$autostart")" == $'checkmark\t1' ]] || fail "start-at-log-on item: $autostart"
entry="$home/config/autostart/com.plovermanticfarm.desktop.desktop"
grep -q -- '--hidden' "$entry" 2>/dev/null || fail "no autostart entry with --hidden at $entry"

id_of() { awk -F'\t' -v l="$1" '$6 == l {print $1; exit}' <<<"$menu"; }

# "Open" shows the window, which carries the application's 32 x 32 icon.
"$host" click "$bus" "$menu_path" "$(id_of 'Open Plover Mantic')" || fail "the Open click was refused"
wait_for 20 is_viewable || fail "Open did not show the window (state $(map_state))"
icon="$(xprop -id "$(main_window)" _NET_WM_ICON 2>&1 || true)"
grep -Eq "Icon \(32 x 32\)|= 32, 32," <<<"$icon" || fail "the window has no 32x32 icon: ${icon:0:300}"
running || fail "pmf-desktop ended early"

# Nothing in flight: the exit item ends the process at once, with 0.
"$host" click "$bus" "$menu_path" "$(id_of 'Exit Plover Mantic')" || fail "the exit click was refused"
wait_for 20 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "the exit item did not end pmf-desktop"
set +e
wait "$app_pid"
code=$?
set -e
app_pid=
[[ $code -eq 0 ]] || fail "pmf-desktop ended with $code"
if grep -q "transfers in flight" "$log"; then fail "an exit with nothing in flight asked"; fi
echo "ok: hidden start, tray registered, menu read, Open shows the window, exit ends with 0"
