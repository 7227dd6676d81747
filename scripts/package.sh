#!/usr/bin/env bash
# Builds the Debian packages of Tallowick from this checkout and checks them
# with lintian: installs what the build needs first, builds a copy of the
# checkout's files (committed or not, less what git ignores) in build/deb/src,
# and leaves the .debs in build/deb/, each listed with its size at the end.
# Ends non-zero when the build fails or lintian reports an error.
#   scripts/package.sh [output folder, default build/deb]
# DEB_BUILD_OPTIONS (e.g. parallel=4) is passed on to the build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build/deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)

bash scripts/install-deps.sh

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
src=$out/src
rm -rf "$src"
mkdir -p "$src"
# The build reads only the checkout's own files: build trees, caches and
# earlier packages stay out of it.
git ls-files -z --cached --others --exclude-standard |
  tar -C "$root" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$src" -xf -
rm -f "$out"/tallowick*_"${version}"_*.deb "$out"/tallowick_"${version}"_*.{buildinfo,changes}

start=$SECONDS
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
(cd "$src" && dpkg-buildpackage -b -uc -us --no-sign)
# dpkg-buildpackage writes beside the source folder, which is $out.
echo "package: built in $((SECONDS - start)) s"

changes=$out/tallowick_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes
echo "== lintian"
lintian_status=0
lintian --fail-on error "$changes" || lintian_status=$?
if ((lintian_status != 0)); then
  echo "package: lintian reported errors" >&2
  exit 1
fi

echo "== packages"
for deb in "$out"/tallowick*_"${version}"_*.deb; do
  printf '%s\t%s KiB\n' "$(basename "$deb")" "$(( ($(stat -c %s "$deb") + 1023) / 1024 ))"
done
