#!/usr/bin/env bash
# Builds the packages of this checkout's commit twice, one build after the
# other (scripts/package.sh), and checks that both give the same bytes: the
# source package and every binary package. Where a package differs it lists
# the files inside that differ. Needs a clean commit (a build of changes not
# yet committed is dated by the build, so two differ by design). Costs two
# package builds; a compiler cache (CMAKE_CXX_COMPILER_LAUNCHER=ccache in
# the environment) makes the second mostly links.
#   scripts/package-repeat.sh [work folder, default build/repeat]
# Ends non-zero when a build fails or the builds differ.
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-build/repeat}
mkdir -p "$work"
work=$(cd "$work" && pwd)

version=$(cmake -P cmake/Version.cmake)
if [[ $version == *.dirty ]]; then
  echo "package-repeat: the checkout has changes not yet committed ($version)" >&2
  exit 1
fi

# Both builds in the same folder, as two build machines would use theirs.
rm -rf "$work/first" "$work/second"
for run in first second; do
  bash scripts/package.sh "$work/deb" >"$work/$run.log" 2>&1 || {
    tail -n 40 "$work/$run.log"
    echo "package-repeat: the $run build failed (log: $work/$run.log)" >&2
    exit 1
  }
  mkdir -p "$work/$run"
  mv "$work"/deb/*.deb "$work"/deb/*.dsc "$work"/deb/*.tar.xz "$work/$run/"
done

status=0
for file in "$work"/first/*; do
  name=${file##*/}
  if cmp -s "$file" "$work/second/$name"; then
    echo "same: $name"
    continue
  fi
  status=1
  echo "DIFFERENT: $name"
  if [[ $name == *.deb ]]; then
    rm -rf "$work/unpacked"
    dpkg-deb -R "$file" "$work/unpacked/first"
    dpkg-deb -R "$work/second/$name" "$work/unpacked/second"
    (cd "$work/unpacked/first" && find . -type f | sort) | while read -r inside; do
      cmp -s "$work/unpacked/first/$inside" "$work/unpacked/second/$inside" || echo "  differs: ${inside#./}"
    done
    rm -rf "$work/unpacked"
  fi
done
exit "$status"
