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
expected=$'./usr/bin/tarnwick\n./usr/share/bash-completion/completions/tarnwick\n./usr/share/doc/tarnwick/changelog.gz\n./usr/share/doc/tarnwick/copyright\n./usr/share/man/man1/tarnwick.1.gz'
if [ "$contents" != "$expected" ]; then
  echo "unexpected contents of $deb:"; echo "$contents"; exit 1
fi
[ "$(dpkg-deb -f "$deb" Package)" = tarnwick ]
[ "$(dpkg-deb -f "$deb" Version)" = 5.00.21 ]
[ "$(dpkg-deb -f "$deb" Suggests)" = bash-completion ]
dpkg-deb -f "$deb" Depends | grep -q libc6
# The changelog is Debian's form of CHANGELOG.md; the copyright names the licence.
dpkg-deb -x "$deb" "$out/extract"
zcat "$out/extract/usr/share/doc/tarnwick/changelog.gz" | head -1 | grep -q '^tarnwick (5.00.21) unstable; '
grep -q '^License: Expat$' "$out/extract/usr/share/doc/tarnwick/copyright"
# The completion installed knows every switch --help lists, and no other; a directory is
# offered glued to -i.
completion="$out/extract/usr/share/bash-completion/completions/tarnwick"
switches=$("$build/tarnwick" --help | sed -n 's/^  \(--*[a-z]*\).*/\1/p' | sort)
offered=$(bash -c '. "$1"; COMP_WORDS=(tarnwick -); COMP_CWORD=1; _tarnwick; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" | sort)
if [ "$offered" != "$switches" ]; then
  echo "the completion offers:"; echo "$offered"; echo "--help lists:"; echo "$switches"; exit 1
fi
mkdir "$out/dirs" "$out/dirs/sub"
glued=$(cd "$out/dirs" && bash -c '. "$1"; COMP_WORDS=(tarnwick -is); COMP_CWORD=1; _tarnwick; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion")
[ "$glued" = "-isub/" ] || { echo "-is completes to: $glued"; exit 1; }
# Reproducible: the same build tree packed again gives the same bytes.
(cd "$build" && cpack -G DEB -B "$out/again" >/dev/null)
cmp "$deb" "$out/again/$(basename "$deb")"

# cmake --install puts the same files under any prefix, the program stripped with --strip,
# and the uninstall target removes exactly them and the package's own document directory,
# leaving directories others share.
cmake --install "$build" --prefix "$out/prefix" --strip >/dev/null
[ -x "$out/prefix/bin/tarnwick" ]
[ -f "$out/prefix/share/man/man1/tarnwick.1.gz" ]
[ -f "$out/prefix/share/doc/tarnwick/copyright" ]
! readelf -S "$out/prefix/bin/tarnwick" | grep -q '\.debug_info'
[ "$(grep -c "" "$build/install_manifest.txt")" -eq 5 ]
touch "$out/prefix/bin/other"
cmake --build "$build" --target uninstall >/dev/null
[ "$(find "$out/prefix" -type f)" = "$out/prefix/bin/other" ]
[ ! -e "$out/prefix/share/doc/tarnwick" ]
# The directories others may share stay, even empty, and no other.
left=$(cd "$out/prefix" && find . -mindepth 1 -type d | sort | tr '\n' ' ')
[ "$left" = "./bin ./share ./share/bash-completion ./share/bash-completion/completions ./share/doc ./share/man ./share/man/man1 " ] \
  || { echo "uninstall left the directories $left"; exit 1; }
# Staged below DESTDIR, as a packager installs: the same, below it, and nothing else.
mkdir "$out/stage" "$out/live"
touch "$out/live/tarnwick"
DESTDIR="$out/stage" cmake --install "$build" --prefix "$out/live" >/dev/null
[ -x "$out/stage$out/live/bin/tarnwick" ]
DESTDIR="$out/stage" cmake --build "$build" --target uninstall >/dev/null
[ -z "$(find "$out/stage" -type f)" ]
[ ! -e "$out/stage$out/live/share/doc/tarnwick" ]
[ -f "$out/live/tarnwick" ]
