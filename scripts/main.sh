#!/usr/bin/env bash
# Installs what is missing, builds Tallowick in release mode and runs the main
# job: the command-line tool checks every example document in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTALLOWICK_TESTS=OFF -DTALLOWICK_BENCH=OFF
cmake --build build/release --target tallowick-cli

cli=build/release/tallowick_cli/tallowick-cli
"$cli" --version
shopt -s nullglob
examples=(examples/*.json examples/*.plist examples/*.mobileconfig)
if ((${#examples[@]} == 0)); then
  echo "main: no example documents in examples/" >&2
  exit 1
fi
# validate takes one file; every example must validate without errors.
status=0
for example in "${examples[@]}"; do
  echo "== $example"
  "$cli" validate "$example" || status=$?
done
exit "$status"
