#!/usr/bin/env bash
# The main job: installs what it needs, builds, and fits Zachary's karate
# club, printing its edge values.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/deps.sh"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target orvik_karate
"$top/build/orvik_karate"
