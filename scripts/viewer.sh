#!/usr/bin/env bash
# Opens the browser viewer in a visible Chromium window and connects, as the person helping,
# to the computer with the given ID and session code through the local meeting point that
# scripts/run.sh started. Opens on your desktop, Wayland or X11.
#
#   bash scripts/viewer.sh ID CODE [NAME]
#
# Settings: NIVRA_LISTEN (the meeting point's address, default 127.0.0.1:8443).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -lt 2 ]]; then
  echo "usage: bash scripts/viewer.sh ID CODE [NAME]" >&2
  exit 2
fi
source "$root/scripts/lib/desktop.sh"
desktop=$(window_desktop)
if [[ -z "$desktop" ]]; then
  echo "The viewer opens a window: run it on your desktop (DISPLAY or WAYLAND_DISPLAY names it)." >&2
  exit 2
fi
cd "$root/tests/e2e"
[[ -d node_modules/playwright-core ]] || npm ci --no-audit --no-fund --silent
exec node try-viewer.js --server="http://${NIVRA_LISTEN:-127.0.0.1:8443}" --id="$1" --code="$2" \
  --name="${3:-Helper}" --desktop="$desktop"
