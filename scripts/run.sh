#!/usr/bin/env bash
# The main job. Until the application exists it builds everything and lists what was built.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --parallel "$(nproc)"
echo "Built:"
find build/default -maxdepth 3 -type f -executable \( -path '*/bench/*' -o -path '*/tests/*' -o -path '*/tools/*' -o -path '*/VantryFilter/*' -o -path '*/Vantrykey/*' \) \
  ! -name '*.so' ! -name '*.sh' | sort | sed 's/^/  /'
