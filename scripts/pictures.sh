#!/usr/bin/env bash
# Draws the pictures of dialogs that the README shows (docs/images/*.png)
# with the project's own preview, `tallowick preview --snapshot`, from the
# dialogs of docs/images/dialogs.json: each in light and in dark appearance.
#
# The pictures come out the same on every machine with the same packages:
# the views draw with fonts they name by path, the texts are English, the
# placeholders take the preview's sample values (never this computer's or
# user's), and a countdown shows the dialog's whole time, whatever the clock
# says. The documentation's test draws them again and compares.
#
# usage: scripts/pictures.sh [--build DIR] [--out DIR]
#   --build DIR  the build folder whose tool draws them (default build/release,
#                which scripts/main.sh builds)
#   --out DIR    where the pictures go (default docs/images)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
out=$root/docs/images

while (($#)); do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "pictures: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

tool=$build/tallowick_cli/tallowick-cli
if [[ ! -x $tool ]]; then
  echo "pictures: no tool in $build (build it first, e.g. with scripts/main.sh)" >&2
  exit 1
fi
mkdir -p "$out"

# The picture's name, and the dialog of docs/images/dialogs.json it shows.
pictures=(window form countdown fullscreen banner)

# Nothing of this machine's settings reaches the pictures.
export LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC
unset TALLOWICK_APPEARANCE TALLOWICK_DEV QT_SCALE_FACTOR QT_FONT_DPI
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime

for name in "${pictures[@]}"; do
  for appearance in light dark; do
    dark=()
    [[ $appearance == dark ]] && dark=(--dark)
    "$tool" preview "$root/docs/images/dialogs.json" --dialog "$name" --language en --sample-data \
      "${dark[@]}" --snapshot "$out/$name-$appearance.png" >/dev/null
  done
done
echo "pictures: ${#pictures[@]} dialogs drawn in light and dark into $out"
