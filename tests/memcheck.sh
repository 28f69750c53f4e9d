#!/usr/bin/env bash
# Run the built program $1 under valgrind's memcheck on a selection of trees and command
# lines; any memcheck error or definite leak fails. Under valgrind the newest system calls
# (openat2, getxattrat, fchmodat2) answer ENOSYS, so the layer's fallbacks are run too.
set -euo pipefail
prog=$1
top=$(mktemp -d /tmp/twk-test.memcheck.XXXXXX)
case "$top" in /tmp/twk-test.memcheck.*) ;; *) echo "bad scratch dir $top"; exit 1 ;; esac
trap 'chmod -R u+w "$top" 2>/dev/null; rm -rf "$top"' EXIT
vg() {
  valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --log-file="$top/vg.%p" "$prog" "$@" >/dev/null || {
    rc=$?
    if [ $rc -eq 99 ]; then echo "memcheck errors for: $*"; cat "$top"/vg.*; exit 1; fi
  }
}
n=0
check() { n=$((n + 1)); }

vg; check                                   # usage
vg -x; check                                # Emsg1
vg -l"$(printf 'L%.0s' $(seq 300))" -q; check
vg -iC: ; check

mkdir -p "$top/t1/S/T" "$top/t1/.git/objects" "$top/t1/ro"
touch "$top/t1/a" "$top/t1/S/b" "$top/t1/S/T/c" "$top/t1/.git/objects/o"
printf x > "$top/t1/line
break"
ln -s / "$top/t1/root"; ln -s .. "$top/t1/S/up"; mkfifo "$top/t1/fifo"
chmod 444 "$top/t1/a"; chmod 555 "$top/t1/ro"
vg -i"$top/t1" -l"$top/run.log"; check
[ ! -e "$top/t1" ] || { echo "t1 left"; exit 1; }

vg -i"$top/missing" -l"$top/run.log"; check

mkdir "$top/t2"; touch "$top/t2/f"
vg -i"$top/t2/" -l"$top/t2/inside.log" -b; check

python3 - "$top/t3" <<'PY'
import os, sys
os.mkdir(sys.argv[1]); fd = os.open(sys.argv[1], os.O_RDONLY)
for i in range(120):
    os.close(os.open("f", os.O_CREAT | os.O_WRONLY, 0o444, dir_fd=fd))
    os.mkdir("d" * 40, dir_fd=fd); nfd = os.open("d" * 40, os.O_RDONLY, dir_fd=fd); os.close(fd); fd = nfd
PY
vg -i"$top/t3"; check
[ ! -e "$top/t3" ] || { echo "t3 left"; exit 1; }
echo "memcheck: $n runs, no error"
