"""livetest.py: what the tests that meet a real server or file system share. A skip is a
failure where CI requires the test (its TWK_REQUIRE_... variable is 1); a check that does
not hold is counted and shown, and the test goes on to its end; a FUSE server is unmounted
and ended, killed when it will not end; and what the program writes (its reports, its
log's lines, the summary at a terminal, the record) composed and read back in one place, so
that a change to a message is made here and every test follows."""
import collections
import json
import os
import re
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


def require_python_fuse(skip):
    """skip(why) unless this is root, with /dev/fuse and python3-fuse, which the tests' own
    FUSE file systems need."""
    if os.geteuid() != 0:
        skip("it must run as root, to mount")
    if not os.path.exists("/dev/fuse"):
        skip("no /dev/fuse")
    try:
        import fuse  # noqa: F401
    except ImportError:
        skip("python3-fuse is not installed (apt-get install python3-fuse)")


def finish(held="all checks held"):
    """End the test with what its checks came to: status 1 when one failed, else 0 and held
    printed."""
    if failures:
        print("%d checks failed" % len(failures))
        sys.exit(1)
    print(held)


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


def tree_fs(fuse, kinds):
    """A FUSE file system class of a tree held in memory: kinds maps each path ("/" and
    below) to "d" or "f". Every directory says it has two links, subdirectories or not, as
    many FUSE file systems say; files go by unlink, empty directories by rmdir; no item has
    an extended attribute. Tests subclass it for the one answer they change."""
    import errno
    import stat
    import time

    class TreeFS(fuse.Fuse):
        def __init__(self, *args, **kw):
            super().__init__(*args, **kw)
            self.kinds = dict(kinds)

        def getattr(self, path):
            kind = self.kinds.get(path)
            if kind is None:
                return -errno.ENOENT
            st = fuse.Stat()
            st.st_mode = (stat.S_IFDIR | 0o755) if kind == "d" else (stat.S_IFREG | 0o644)
            st.st_nlink = 2 if kind == "d" else 1
            st.st_atime = st.st_mtime = st.st_ctime = int(time.time())
            return st

        def children(self, path):
            prefix = path.rstrip("/") + "/"
            return [p[len(prefix):] for p in self.kinds
                    if p.startswith(prefix) and "/" not in p[len(prefix):] and p != path]

        def readdir(self, path, offset):
            for name in [".", ".."] + self.children(path):
                yield fuse.Direntry(name)

        def unlink(self, path):
            if self.kinds.get(path) != "f":
                return -errno.ENOENT
            del self.kinds[path]
            return 0

        def rmdir(self, path):
            if self.kinds.get(path) != "d":
                return -errno.ENOENT
            if self.children(path):
                return -errno.ENOTEMPTY
            del self.kinds[path]
            return 0

        def getxattr(self, path, name, size):
            return -errno.ENODATA

        def listxattr(self, path, size):
            return [] if size else 0

    return TreeFS


# ------------------------------------------------------------------ the formats
# Composing gives exact bytes; reading is as strict: what does not parse is handed back (or
# fails a check), never skipped. Every function that takes a text takes str or bytes and
# answers in the same kind (bytes are read as UTF-8 with surrogateescape).

NO_NAME = "Null"  # Name= of a report whose failure names no item
VERSION_LINE = "Morlune = Version 5.00.21"  # the first line of every run's log
DRY_RUN_LINE = "Dry Run: Nothing Is Deleted or Changed"  # a dry run's second line

# The second messages by class, 1 to 9; any other class gets Emsg10, showing the class.
_SECOND = {1: (6, "Emsg6 - Memory Allocation Error"), 2: (7, "Emsg7 - Find First Failed, Error = %u"),
           3: (8, "Emsg8 - Find Close Failed, Error = %u"), 4: (9, "Emsg9 - Unknown Error"),
           5: (11, "Emsg11 - Directory Delete Failed, Error = %u"),
           6: (12, "Emsg12 - Query Path Info Failed, Error = %u"),
           7: (13, "Emsg13 - Set Path Info Failed, Error = %u"), 8: (14, "Emsg14 - Delete File Failed, Error = %u"),
           9: (15, "Emsg15 - Find Next Failed, Error = %u")}
_INVALID = (10, "Emsg10 - Invalid Error = %u")
_FIRST = "Emsg2 - Logic Error=%u Name=%s"

# One report read back: its class, its name (NO_NAME where it names none), the number of its
# second message and the code that message shows (None where it shows none).
Report = collections.namedtuple("Report", "failure name emsg code")


def _text(t):
    return t.decode("utf-8", "surrogateescape") if isinstance(t, bytes) else t


def _like(t, like):
    return t.encode("utf-8", "surrogateescape") if isinstance(like, bytes) else t


def second_message(failure, code=0):
    """The second message of a report of class failure, without a line break."""
    emsg, text = _SECOND.get(failure, _INVALID)
    return text.replace("%u", str(failure if emsg == 10 else code))


def first_message(failure, name):
    """"Emsg2 - Logic Error=<failure> Name=<name>", without its line break."""
    return _like(_FIRST.replace("%u", str(failure)).replace("%s", _text(name)), name)


def report(failure, name, code=0):
    """A failure report as the console shows it: the first message, a line break, the
    second (which has none)."""
    return first_message(failure, name) + _like("\n" + second_message(failure, code), name)


def report_lines(failure, name, code=0):
    """The same report as the log holds it: its two messages, a line each."""
    return [first_message(failure, name), _like(second_message(failure, code), name)]


def emsg1(arg):
    """An unknown switch, as the console shows it (with its line break)."""
    return _like("Emsg1 - Invalid Parameter Identifier " + _text(arg) + "\n", arg)


def _emsg5():
    return "Emsg5- Program Terminated Due to Parameter Error"


def emsg16(found, most):
    """The guard's refusal, with its line break."""
    return "Emsg16 - Too Many Directories = %d, Most Allowed = %d, Nothing Deleted\n" % (found, most)


def emsg30(value):
    """A record file refused, with its line break and the Emsg5 after it."""
    return _like("Emsg30 - Invalid Record File " + _text(value) + "\n" + _emsg5(), value)


_RE_FIRST = re.compile(re.escape(_FIRST).replace("%u", "([0-9]+)").replace("%s", "([^\n]*)") + "\n")
_RE_SECOND = re.compile("|".join("(%s)" % re.escape(text).replace("%u", "([0-9]+)")
                                 for _, text in list(_SECOND.values()) + [_INVALID]))
_SECOND_ORDER = [(emsg, "%u" in text) for emsg, text in list(_SECOND.values()) + [_INVALID]]


def _second_at(t, i):
    """The second message at i of t: (emsg, code, end), or None."""
    m = _RE_SECOND.match(t, i)
    if not m:
        return None
    k = 1
    for emsg, numbered in _SECOND_ORDER:
        if m.group(k) is not None:
            return emsg, int(m.group(k + 1)) if numbered else None, m.end()
        k += 2 if numbered else 1
    return None


def parse_first_message(message):
    """(class, name) of a report's first message (one log message), or None."""
    m = _RE_FIRST.fullmatch(_text(message) + "\n")
    return (int(m.group(1)), _like(m.group(2), message)) if m else None


def parse_reports(out):
    """The failure reports that make up out, in order, and what is left from the first
    byte that does not begin one (empty when out is reports alone)."""
    t, i, found = _text(out), 0, []
    while i < len(t):
        m = _RE_FIRST.match(t, i)
        second = m and _second_at(t, m.end())
        if not second:
            break
        found.append(Report(int(m.group(1)), _like(m.group(2), out), second[0], second[1]))
        i = second[2]
    return found, _like(t[i:], out)


def first_report(out):
    """The first report of out, byte for byte (all of out where it begins with none)."""
    t = _text(out)
    m = _RE_FIRST.match(t)
    second = m and _second_at(t, m.end())
    return _like(t[:second[2]], out) if second else out


_STAMP = re.compile(r"(0[1-9]|1[0-2])/(0[1-9]|[12][0-9]|3[01])/[0-9]{2} ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] ")


def log_message(line):
    """The message of one log line ("MM/DD/YY HH:MM:SS message", no line break), its stamp
    a real date and time, taken off; None where the line has no such stamp."""
    m = _STAMP.match(_text(line))
    return _like(_text(line)[m.end():], line) if m else None


def log_messages(path, binary=False):
    """The messages of the log at path (bytes with binary), in order: each line whole and
    its stamp checked (a check fails for one that is not) and taken off."""
    with open(path, "rb") as f:
        data = f.read()
    check(data == b"" or data.endswith(b"\n"), path + ": the log ends inside a line")
    out = []
    for line in data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n"):
        message = log_message(line)
        check(message is not None, path + ": a log line without its stamp: %r" % line[:200])
        message = line if message is None else message
        out.append(message if binary else _text(message))
    return out


def log_runs(path, binary=False):
    """The log's messages by run: a run begins at its version line."""
    runs = []
    for m in log_messages(path, binary):
        if _text(m) == VERSION_LINE:
            runs.append([])
        check(bool(runs), path + ": a line before the first run's: %r" % m)
        if runs:
            runs[-1].append(m)
    return runs


def log_reports(messages):
    """The reports among a log's messages (two messages each), in order, and the first
    messages found without their second."""
    found, lone = [], []
    k = 0
    while k < len(messages):
        t = _text(messages[k])
        m = _RE_FIRST.match(t + "\n")
        if m and m.end() == len(t) + 1:
            second = k + 1 < len(messages) and _second_at(_text(messages[k + 1]), 0)
            if second and second[2] == len(_text(messages[k + 1])):
                found.append(Report(int(m.group(1)), _like(m.group(2), messages[k]), second[0], second[1]))
                k += 2
                continue
            lone.append(messages[k])
        k += 1
    return found, lone


# The summary at a terminal (standard error) after the line is cleared, and the one a stop
# gives; a line break at a terminal is "\r\n". Groups: files, directories, items left,
# failures; and for a stop how, files, directories, not reached, of, failures.
TERMINAL_SUMMARY = re.compile(
    rb"tarnwick(?: \(dry run\))?: ([\d,]+) files? and ([\d,]+) director(?:y|ies) (?:would be )?removed, "
    rb"([\d,]+) items? (?:would be )?left, ([\d,]+) failures? reported, in \d+:\d\d\r\n$")
TERMINAL_STOPPED = re.compile(
    rb"tarnwick: (interrupted|terminated|hung up) after \d+:\d\d: ([\d,]+) files? and ([\d,]+) "
    rb"director(?:y|ies) removed, ([\d,]+) of ([\d,]+) directories not reached, ([\d,]+) failures? "
    rb"reported; run it again to finish\r\n$")
TERMINAL_STOPPED_EARLY = re.compile(  # stopped in the first pass; groups: how, looked at or removed
    rb"tarnwick(?: \(dry run\))?: (interrupted|terminated|hung up) while finding directories, after \d+:\d\d: "
    rb"nothing (looked at|removed); run it again\r\n$")


def number(b):
    """A count as the terminal shows it ("1,234")."""
    return int(b.replace(b",", b""))


def record_objects(path, bad=0):
    """The record's objects, in order, each line one whole JSON object; with bad, that many
    lines may be bad ones (a line a kill cut short), which a reader reading line by line
    skips. Blanks after the last line are the next line's beginning."""
    with open(path, "rb") as f:
        data = f.read()
    check(data.rstrip(b" ") == b"" or data.rstrip(b" ").endswith(b"\n"), path + ": the record ends with a whole line")
    objs, cbad = [], 0
    for line in data.split(b"\n")[:-1]:
        try:
            o = json.loads(line.decode("utf-8"))
            if not isinstance(o, dict):
                raise ValueError("not an object")
            objs.append(o)
        except ValueError as e:
            cbad += 1
            check(cbad <= bad, path + ": a line that does not parse: %r (%s)" % (line[:200], e))
    return objs

