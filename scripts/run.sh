#!/usr/bin/env bash
# The main job: install what is needed, build, and start the local meeting point.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
if [[ -x build/release/tools/meeting-point ]]; then
  exec build/release/tools/meeting-point --listen "${NIVRA_LISTEN:-127.0.0.1:8443}"
fi
echo "Built the libraries; the meeting point and the application are not part of this build yet."
