#!/usr/bin/env bash
# Installs what the project needs, then configures, builds and runs the test suite of one preset
# (default: "default"; "asan" runs the same tests under AddressSanitizer and UBSan, "tsan" under
# ThreadSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" --parallel "$(nproc)"
ctest --preset "$preset" --parallel "$(nproc)"
