#!/usr/bin/env bash
# Builds the packages of this checkout's commit twice, one build after the
# other (scripts/package.sh), and checks that both give the same bytes: the
# source package and every binary package. Where a package differs it lists
# the files inside that differ. Needs a clean commit (a build of changes not
# yet committed is dated by the build, so two differ by design). Costs two
# package builds; a compiler cache (CMAKE_CXX_COMPILER_LAUNCHER=ccache in
# the environment) makes the second mostly links.
#   scripts/package-repeat.sh [--after-build] [work folder, default build/repeat]
# --after-build takes the packages in build/deb, just built from this commit
# by scripts/package.sh, for the first build, and builds once more (the
# package check does so, with a compiler cache of its own).
# Ends non-zero when a build fails or the builds differ.
set -euo pipefail
cd "$(dirname "$0")/.."
after_build=0
if [[ ${1:-} == --after-build ]]; then
  after_build=1
  shift
fi
work=${1:-build/repeat}
mkdir -p "$work"
work=$(cd "$work" && pwd)

version=$(cmake -P cmake/Version.cmake)
if [[ $version == *.dirty ]]; then
  echo "package-repeat: the checkout has changes not yet committed ($version)" >&2
  exit 1
fi

# Both builds in the same folder, as two build machines would use theirs
# (after a build, its folder: there the compiler cache finds its work);
# each build's files are kept apart.
#   keep RUN
out=$work/deb
((after_build)) && out=$PWD/build/deb
keep() {
  mkdir -p "$work/$1"
  cp "$out"/*_"$version"*.deb "$out"/*_"$version".dsc "$out"/*_"$version".tar.xz "$work/$1/"
}
rm -rf "$work/first" "$work/second"
for run in first second; do
  if [[ $run == first ]] && ((after_build)); then
    keep first
    continue
  fi
  # lintian looks at a build of this commit in the package check, or not at
  # all here: what this compares is the bytes.
  bash scripts/package.sh --no-lintian "$out" >"$work/$run.log" 2>&1 || {
    tail -n 40 "$work/$run.log"
    echo "package-repeat: the $run build failed (log: $work/$run.log)" >&2
    exit 1
  }
  keep "$run"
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
