"""livetest.py: what the tests that meet a real server or file system share. A skip is a
failure where CI requires the test (its TWK_REQUIRE_... variable is 1); a check that does
not hold is counted and shown, and the test goes on to its end; a FUSE server is unmounted
and ended, killed when it will not end."""
import os
import shutil
import subprocess
import sys

failures = []


def skip(required_by, what, why):
    if os.environ.get(required_by) == "1":
        print("FAIL: " + what + " is required here, but " + why)
        sys.exit(1)
    print("SKIP: " + why)
    sys.exit(77)


def preflight(required_by, what, root_why, tools):
    """Skip unless this is root and every tool (a name -> its Debian package) and FUSE are here."""
    if os.geteuid() != 0:
        skip(required_by, what, "it must run as root (" + root_why + ")")
    for tool, package in tools.items():
        if not shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin"):
            skip(required_by, what, tool + " is not installed (apt-get install " + package + ")")
    if not os.path.exists("/dev/fuse"):
        skip(required_by, what, "/dev/fuse is missing: FUSE cannot mount here")


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED: " + what)


def unmount(mnt, proc):
    subprocess.run(["umount", "-l", mnt], capture_output=True)
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
