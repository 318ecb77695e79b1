#!/usr/bin/env bash
# The product on one machine: installs what is needed, builds the page and the program,
# installs the application bundle into build/run/bundle, starts the local meeting point
# on loopback and the application pointed at it (on your desktop, Wayland or X11, or on a
# virtual X display when there is none), and prints the ID and session code to connect with.
#
#   bash scripts/run.sh            (stop with Ctrl+C)
#
# Settings: NIVRA_LISTEN (meeting point address, default 127.0.0.1:8443).
# Then, in a second terminal: bash scripts/viewer.sh ID CODE
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
listen=${NIVRA_LISTEN:-127.0.0.1:8443}
case "$listen" in
  127.0.0.1:*|localhost:*) ;;
  *) echo "NIVRA_LISTEN must be a loopback address (127.0.0.1:PORT)" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
(cd app/ui && npm ci --no-audit --no-fund --silent && npm run build --silent >/dev/null)
(cd tests/e2e && npm ci --no-audit --no-fund --silent)
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/run -j "$(nproc)" --target nivra-remote meeting-point
cmake --install build/run --prefix build/run/bundle >/dev/null
app="$root/build/run/bundle/Nivra Remote.app/Contents/MacOS/nivra-remote"

pids=()
# Stops what this script started, the last started first.
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

: > build/run/meeting-point.log
build/run/tools/meeting-point --listen "$listen" > build/run/meeting-point.log 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  grep -q '^listening on' build/run/meeting-point.log && break
  sleep 0.1
done
if ! grep -q '^listening on' build/run/meeting-point.log; then
  cat build/run/meeting-point.log >&2
  echo "the meeting point did not start on $listen" >&2
  exit 1
fi
server=$(sed -n 's/^listening on //p' build/run/meeting-point.log | head -1)

# The application's window goes on your desktop, Wayland or X11; without one, on a virtual X
# display.
source scripts/lib/desktop.sh
opened=0
open_window_display || opened=$?
[[ -z "$virtual_display_pid" ]] || pids+=("$virtual_display_pid")
((opened == 0)) || exit 1

# The viewer needs the meeting point's address when it is not the one it assumes.
viewer_env=
[[ "${server#http://}" == 127.0.0.1:8443 ]] || viewer_env="NIVRA_LISTEN=${server#http://} "
announce() {
  local line id code
  while IFS= read -r line; do
    echo "$line"
    if [[ "$line" == *"Session code:"* ]]; then
      id=$(sed -n 's/.*ID: \([0-9 ]*\)  Session.*/\1/p' <<<"$line" | tr -d ' ')
      code=$(sed -n 's/.*Session code: \([0-9 ]*\)$/\1/p' <<<"$line" | tr -d ' ')
      echo "To connect as the person helping, run in another terminal:"
      echo "    ${viewer_env}bash scripts/viewer.sh $id $code"
      echo "(Ctrl+C here quits Nivra Remote and the meeting point.)"
    fi
  done
}

echo "Meeting point: $server"
# The application itself is the process waited for and stopped, not the reader of its output.
NIVRA_REMOTE_SERVER="$server" "$app" --print-id 2>build/run/nivra-remote.log > >(announce) &
pids+=($!)
wait "${pids[-1]}"
