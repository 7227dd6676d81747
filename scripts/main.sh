#!/usr/bin/env bash
# Installs what is missing, builds Tallowick's programs in release mode and
# shows what it does: every example document in examples/ is validated and a
# PNG snapshot of an example dialog is written into the build folder (no
# display needed); its path is printed last.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

build=build/release
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTALLOWICK_TESTS=OFF -DTALLOWICK_BENCH=OFF "${launcher[@]}"
cmake --build "$build"

cli=$root/$build/tallowick_cli/tallowick-cli
"$cli" --version

# --- The examples validate clean -------------------------------------------
shopt -s nullglob
examples=(examples/*.json examples/*.plist examples/*.mobileconfig)
if ((${#examples[@]} == 0)); then
  echo "main: no example documents in examples/" >&2
  exit 1
fi
status=0
for example in "${examples[@]}"; do
  echo "== $example"
  "$cli" validate "$example" || status=$?
done
if ((status != 0)); then
  echo "main: an example does not validate" >&2
  exit "$status"
fi

# --- A snapshot of an example dialog -------------------------------------
dialog=examples/welcome.json
snapshot=$root/$build/welcome-dialog.png
rm -f "$snapshot"
# Qt wants a private runtime folder even to render off screen.
if [[ -z ${XDG_RUNTIME_DIR:-} ]]; then
  runtime=$(mktemp -d)
  trap 'rm -rf "$runtime"' EXIT
  export XDG_RUNTIME_DIR=$runtime
fi
"$cli" preview "$dialog" --snapshot "$snapshot" >/dev/null
if [[ ! -s $snapshot ]]; then
  echo "main: no snapshot was written" >&2
  exit 1
fi
echo "Snapshot of $dialog: $snapshot"
