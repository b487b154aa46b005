#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short time (seconds, default 20)
# from its seed corpus. Findings go to build/clang/fuzz-findings; the corpora in the tree stay as
# they are.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"

bash scripts/install-deps.sh
cmake --preset clang
cmake --build --preset clang --parallel "$(nproc)"

work=build/clang/fuzz-work
findings=build/clang/fuzz-findings
mkdir -p "$findings"
for target in build/clang/fuzz/*_fuzz; do
  name=$(basename "$target")
  rm -rf "$work/$name" && mkdir -p "$work/$name"
  seeds="fuzz/corpus/${name%_fuzz}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work/$name/"
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -artifact_prefix="$findings/$name-" \
    -print_final_stats=1 "$work/$name" 2>&1 | grep -E '^(stat::number_of_executed_units|==|SUMMARY)' || true
  if compgen -G "$findings/$name-*" > /dev/null; then
    echo "fuzz: $name found a failing input:" "$findings/$name-"*
    exit 1
  fi
done
echo "fuzz: all targets ran clean"
