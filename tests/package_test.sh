#!/usr/bin/env bash
# Build the Debian package from the build tree $1 and check what it holds; install the
# build tree under a scratch prefix and check that too.
set -euo pipefail
build=$1
out=$(mktemp -d /tmp/twk-test.deb.XXXXXX)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/tarnwick_5.00.21_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
expected=$'./usr/bin/tarnwick\n./usr/share/man/man1/tarnwick.1.gz'
if [ "$contents" != "$expected" ]; then
  echo "unexpected contents of $deb:"; echo "$contents"; exit 1
fi
[ "$(dpkg-deb -f "$deb" Package)" = tarnwick ]
[ "$(dpkg-deb -f "$deb" Version)" = 5.00.21 ]
dpkg-deb -f "$deb" Depends | grep -q libc6

# cmake --install puts the same two files under any prefix.
cmake --install "$build" --prefix "$out/prefix" >/dev/null
[ -x "$out/prefix/bin/tarnwick" ]
[ -f "$out/prefix/share/man/man1/tarnwick.1.gz" ]
