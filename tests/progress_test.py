#!/usr/bin/python3
"""progress_test.py: the status line a person sees at a terminal, through a pseudo-terminal.

The trees lie on a FUSE file system that waits 2 ms before each call (bench/slowfs.c), so
that a run lasts long enough for the line to show, serially and with -J8. Twin trees, with
files that cannot go (immutable), are run:

  a. with standard error and standard output on one pseudo-terminal: the line appears,
     its counts only rise, it is cleared at the end and a summary follows, whose numbers
     are those of the log; no report is ever written into the line;
  b. with standard error on a pseudo-terminal and standard output a pipe: standard
     output's bytes and the log are those of the twin run with no terminal at all, and the
     terminal shows the line and the summary, no report;
  c. with standard error a pipe, or a file: nothing at all is written there;
  d. with -q at a terminal: nothing is written there;
  e. the terminal narrowed while the line shows: the rows it wrapped onto are erased;
  f. SIGINT, SIGTERM, SIGHUP: the run stops at its next item and says what is left;
  g. an unknown switch: a pointer to --help at a terminal, after the refusal, nothing
     elsewhere;
  h. at a real terminal, tmux: a typed ^C, and a resize with standard output a file.

Usage: progress_test.py TARNWICK SLOWFS (the built bench/slowfs.c; empty where libfuse3's
headers were missing). Exits 0 when every check held, 1 when one failed, 77 (skip)
when FUSE cannot be mounted here; with TWK_REQUIRE_FUSE=1 a skip is a failure.
"""
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

import livetest
from livetest import check

TARNWICK = os.path.abspath(sys.argv[1])
SLOWFS = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else ""
ERASE = b"\r\x1b[K"
COLUMNS = 60


def skip(why):
    livetest.skip("TWK_REQUIRE_FUSE", "the terminal test", why)


def make_tree(path):
    os.mkdir(path)
    for d in range(40):
        sub = os.path.join(path, "d%02d" % d)
        os.mkdir(sub)
        for f in range(12):
            with open(os.path.join(sub, "f%02d" % f), "w") as fh:
                fh.write("x")
    for d in (7, 23):
        keep = os.path.join(path, "d%02d" % d, "keep")
        with open(keep, "w") as fh:
            fh.write("x")
        subprocess.run(["chattr", "+i", keep], check=True)


def thaw(path):
    subprocess.run(["chattr", "-R", "-i", path], capture_output=True)


def run(args, stdout_tty, stderr_tty, env_extra=None, act=None, signal_after=None, ctty=False):
    """The program with standard error (and, with stdout_tty, standard output) on one
    pseudo-terminal; with ctty, the terminal is its controlling one, so that a ^C typed
    into it is echoed and sends SIGINT, as a person's does. Returns status, standard
    output's bytes (when not on the terminal), and what the terminal showed. act(p, master,
    shown), while it returns False, is called as the terminal shows more."""
    env = dict(os.environ, TERM="xterm")
    if env_extra:
        env.update(env_extra)
    master, slave = pty.openpty()
    # A narrow terminal: the line must be cut to it.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
    p = subprocess.Popen([TARNWICK] + args, stdin=subprocess.DEVNULL,
                         stdout=slave if stdout_tty else subprocess.PIPE,
                         stderr=slave if stderr_tty else subprocess.PIPE, env=env, start_new_session=ctty,
                         preexec_fn=(lambda: fcntl.ioctl(2, termios.TIOCSCTTY, 0)) if ctty else None)
    os.close(slave)
    if signal_after:
        threading.Timer(signal_after[0], lambda: p.poll() is None and p.send_signal(signal_after[1])).start()
    shown, out, err = b"", b"", b""
    streams = [master] + ([p.stdout] if p.stdout else []) + ([p.stderr] if p.stderr else [])
    deadline = time.time() + 300
    while streams and time.time() < deadline:
        ready, _, _ = select.select(streams, [], [], 1)
        for s in ready:
            fd = s if isinstance(s, int) else s.fileno()
            try:
                b = os.read(fd, 65536)
            except OSError:
                b = b""
            if not b:
                streams.remove(s)
            elif s is master:
                shown += b
                if act and act(p, master, shown):
                    act = None
            elif s is p.stdout:
                out += b
            else:
                err += b
    status = p.wait(timeout=60)
    os.close(master)
    return status, out, err, shown


log_messages = livetest.log_messages


def from_log(messages):
    """What the summary must say, counted from the log's lines as the README counts them."""
    files = dirs = failures_ = left = 0
    last = None
    for m in messages:
        if m.startswith("Deleting File "):
            files += 1
            last = ("f", m[len("Deleting File "):])
        elif m.startswith("Deleting Directory "):
            dirs += 1
            last = ("d", m[len("Deleting Directory "):])
        hit = livetest.parse_first_message(m)
        if hit:
            failures_ += 1
            cls, name = hit
            if 5 <= cls <= 8:
                left += 1
            if last and (name == last[1] or (last[0] == "d" and name == livetest.NO_NAME and cls == 7)):
                if last[0] == "f":
                    files -= 1
                else:
                    dirs -= 1
                last = None
    return files, dirs, left, failures_


SUMMARY = livetest.TERMINAL_SUMMARY
STATUS = re.compile(rb"tarnwick(?: \(dry run\))?: (?:finding directories: ([\d,]+) found|([\d,]+) of ([\d,]+) directories, ([\d,]+) files?)")


number = livetest.number


def check_terminal(shown, log, what, reports_shared):
    """The line appeared, rose, was cleared; the summary's numbers are the log's."""
    chunks = shown.split(ERASE)
    statuses = [c.rstrip(b"\r\n") for c in chunks if c.startswith(b"tarnwick") and not SUMMARY.search(c)]
    check(len(statuses) >= 3, what + ": the line showed %d times" % len(statuses))
    # The line keeps its row's last column free, and two more for an echoed ^C.
    check(all(len(c) <= COLUMNS - 3 for c in statuses), what + ": a line wider than the terminal leaves")
    check(any(len(c) == COLUMNS - 3 for c in statuses), what + ": no line cut to the terminal")
    done = files = 0
    for c in statuses:
        m = STATUS.match(c)
        check(m is not None, what + ": a line of another shape: %r" % c[:100])
        if m and m.group(2):
            check(number(m.group(2)) >= done and number(m.group(4)) >= files, what + ": the counts fell: %r" % c[:100])
            done, files = number(m.group(2)), number(m.group(4))
    for c in chunks:
        if b"Emsg" in c:
            check(reports_shared, what + ": a report on the terminal with standard output elsewhere")
            check(b"tarnwick" not in c.split(b"\r\n", 1)[0], what + ": a report written into the line: %r" % c[:120])
    last = chunks[-1]
    m = SUMMARY.search(last)
    check(m is not None, what + ": no summary after the line was cleared: %r" % last[-200:])
    if m:
        said = tuple(number(m.group(k)) for k in range(1, 5))
        wanted = from_log(log)
        check(said == wanted, what + ": the summary says %r, the log %r" % (said, wanted))
        # Every directory is done once, whether its removal failed or not.
        tried = sum(1 for m in log if m.startswith("Deleting Directory "))
        check(done <= tried and files <= wanted[0],
              what + ": the line went past the totals: %d of %d directories, %d of %d files" % (done, tried, files, wanted[0]))


DELETING = re.compile(rb"tarnwick: [\d,]+ of [\d,]+ directories")
STOPPED = livetest.TERMINAL_STOPPED


def once_deleting(then):
    """An act: then(p, master) once the line shows the second pass under way."""
    def act(p, master, shown):
        if not DELETING.search(shown):
            return False
        then(p, master)
        return True
    return act


def resized(back, mnt, root, jobs, what):
    """e. The terminal narrowed from 60 to 20 columns while the line shows: the line drawn
    at 60 (57 characters) now takes three rows of 20, and the next erase clears its row and
    each of the two above, one by one; every line after fits the new width."""
    make_tree(os.path.join(back, "R"))
    marks = []
    def narrow(p, master):
        fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 20, 0, 0))
        marks.append(True)
    status, _, _, shown = run(["-i" + os.path.join(mnt, "R")] + jobs, False, True, act=once_deleting(narrow))
    check(status == 0 and marks, what + ": resized run status %d" % status)
    hit = re.search(rb"\r\x1b\[K((?:\x1b\[A\x1b\[K)+)", shown)
    check(hit is not None and hit.group(1) == b"\x1b[A\x1b[K" * 2, what + ": no erase of the rows the line took once "
          "narrowed: %r" % (hit.group(0) if hit else shown[-160:]))
    check(b"\x1b[J" not in shown, what + ": the screen was cleared from the line down")
    if hit:
        after = re.split(rb"\r\x1b\[K(?:\x1b\[A\x1b\[K)*", shown[hit.end():])
        lines = [c.rstrip(b"\r\n") for c in after if c.startswith(b"tarnwick") and not SUMMARY.search(c)]
        check(lines and all(len(c) == 17 for c in lines), what + ": a line not cut to 20 - 3 after the resize: %r"
              % lines[:3])
    thaw(os.path.join(back, "R"))
    shutil.rmtree(os.path.join(back, "R"))
    print("%s: narrowed to 20 columns, the line's three rows were erased and it was drawn to fit" % what)


def stopped(back, mnt, root, jobs, what):
    """f. SIGINT, SIGTERM and SIGHUP while the line shows: the run stops at its next item, the
    line goes, the summary says it stopped and what is left, the log holds whole lines only,
    and the run ends by the signal. A second run finishes the job. Two SIGINTs end it too."""
    for sig, word in ((signal.SIGINT, b"interrupted"), (signal.SIGTERM, b"terminated"), (signal.SIGHUP, b"hung up")):
        tree = os.path.join(back, "S")
        make_tree(tree)
        log = os.path.join(root, "s.log")
        status, _, _, shown = run(["-i" + os.path.join(mnt, "S"), "-l" + log] + jobs, True, True,
                                  act=once_deleting(lambda p, master: p.send_signal(sig)))
        check(status == -sig, what + ": %s gave status %d" % (word.decode(), status))
        m = STOPPED.search(shown)
        check(m is not None and m.group(1) == word, what + ": no stopped summary: %r" % shown[-200:])
        check(shown.rfind(b"\r\x1b[K") < (m.start() if m else 0) and (m is None or b"\r\x1b[K" in shown),
              what + ": the line was not cleared before the summary")
        with open(log, "rb") as f:
            raw = f.read()
        check(raw.endswith(b"\n"), what + ": the log ends in a cut line")
        if m:
            files, dirs, _, _ = from_log(log_messages(log))
            said = (number(m.group(2)), number(m.group(3)))
            if jobs:
                check(said[0] >= files and said[1] >= dirs, what + ": said %r, the log %r" % (said, (files, dirs)))
            else:
                check(said == (files, dirs), what + ": said %r, the log %r" % (said, (files, dirs)))
            check(number(m.group(4)) > 0, what + ": stopped with nothing left")
        again = subprocess.run([TARNWICK, "-i" + os.path.join(mnt, "S")], capture_output=True, timeout=300)
        left = sorted(os.path.relpath(os.path.join(d, f), tree) for d, _, fs in os.walk(tree) for f in fs)
        check(again.returncode == 0 and left == ["d07/keep", "d23/keep"], what + ": the rerun left %r" % left)
        thaw(tree)
        shutil.rmtree(tree)
        os.unlink(log)
    # A ^C typed at the terminal, which echoes it: the line leaves the echo room in its row,
    # and the erase after it takes both away before the summary.
    make_tree(os.path.join(back, "S"))
    status, _, _, shown = run(["-i" + os.path.join(mnt, "S")] + jobs, False, True, ctty=True,
                              act=once_deleting(lambda p, master: os.write(master, b"\x03")))
    echo = shown.find(b"^C")
    before = shown[:echo].rsplit(b"\r\x1b[K", 1)[-1] if echo >= 0 else b""
    check(status == -signal.SIGINT and echo >= 0, what + ": a typed ^C: status %d, echoed %s" % (status, echo >= 0))
    check(0 < len(before) and len(before) + 2 <= COLUMNS - 1, what + ": the line and the echoed ^C fill their row: %r"
          % before)
    m = STOPPED.search(shown)
    check(m is not None and shown.find(b"\r\x1b[K", echo) < m.start(), what + ": no erase between ^C and the summary")
    thaw(os.path.join(back, "S"))
    shutil.rmtree(os.path.join(back, "S"))
    # Stopped before the line ever showed: the summary still says so.
    make_tree(os.path.join(back, "S"))
    dirs = sum(1 for _ in os.walk(os.path.join(back, "S")))
    status, _, _, shown = run(["-i" + os.path.join(mnt, "S")] + jobs, True, True, signal_after=(0.2, signal.SIGINT))
    left = STOPPED.search(shown)
    early = livetest.TERMINAL_STOPPED_EARLY.search(shown)
    check(status == -signal.SIGINT and (left or early) and (left or early).group(1) == b"interrupted",
          what + ": stopped early: %d %r" % (status, shown[-200:]))
    check(left is None or number(left.group(5)) == dirs,
          what + ": a stop counts the tree's %d directories: %r" % (dirs, shown[-200:]))
    thaw(os.path.join(back, "S"))
    shutil.rmtree(os.path.join(back, "S"))
    # Stopped while the first pass still finds directories (a chain of 300, a look each at
    # 2 ms a call), it says so: what it had found so far is not the tree.
    chain = os.path.join(back, "S")
    os.makedirs(os.path.join(chain, *["c"] * 300))
    status, _, _, shown = run(["-i" + os.path.join(mnt, "S")] + jobs, True, True, signal_after=(0.3, signal.SIGINT))
    early = livetest.TERMINAL_STOPPED_EARLY.search(shown)
    check(status == -signal.SIGINT and early and early.group(1) == b"interrupted"
          and not any(STOPPED.search(line + b"\r\n") for line in shown.split(b"\r\n")),
          what + ": stopped in the first pass: %d %r" % (status, shown[-200:]))
    thaw(os.path.join(back, "S"))
    shutil.rmtree(os.path.join(back, "S"))
    make_tree(os.path.join(back, "S"))
    def twice(p, master):
        p.send_signal(signal.SIGINT)
        p.send_signal(signal.SIGINT)
    status, _, _, shown = run(["-i" + os.path.join(mnt, "S")] + jobs, True, True, act=once_deleting(twice))
    check(status == -signal.SIGINT, what + ": two SIGINTs gave status %d" % status)
    thaw(os.path.join(back, "S"))
    shutil.rmtree(os.path.join(back, "S"))
    print("%s: each signal stopped the run at its next item, with the summary and the log whole; "
          "a rerun finished" % what)


class Tmux:
    """A real terminal: a tmux server of its own, one window running cmd through sh."""

    def __init__(self, root, cmd, width):
        self.base = ["tmux", "-L", "twk-test-%d" % os.getpid(), "-f", "/dev/null"]
        subprocess.run(self.base + ["new-session", "-d", "-s", "t", "-x", str(width), "-y", "24", "sh", "-c",
                                    # A handler, not SIG_IGN, which the run would inherit.
                                    'trap : INT; ' + cmd + '; echo "@@END $?"; sleep 600'],
                       check=True, cwd=root, env=dict(os.environ, TERM="xterm"), timeout=30)
        # The window takes the size it is given, not a client's: there is none.
        self.tmux("set-option", "-g", "window-size", "manual")

    def tmux(self, *args):
        return subprocess.run(self.base + list(args), capture_output=True, text=True, timeout=30).stdout

    def screen(self, history=False):
        return self.tmux("capture-pane", "-p", "-t", "t", *(["-S", "-"] if history else []))

    def wait(self, pattern, timeout=120, width=None):
        """Until a row matches pattern (and is width columns wide at least)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(re.search(pattern, row) and (width is None or len(row) >= width) for row in self.screen().split("\n")):
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self.tmux("kill-server")


def tmux_cases(back, mnt, root):
    """h. In a real terminal (tmux), with standard output a file and the line on the top
    row of the screen: a ^C typed leaves no trace of the line, and a resize from 200 to 20
    columns adds nothing to the terminal's history (an erase of the whole screen from its
    top would put the line there) and leaves none of the line on the screen."""
    if not shutil.which("tmux"):
        check(os.environ.get("TWK_REQUIRE_FUSE") != "1", "tmux is required here (apt-get install tmux)")
        print("SKIP: tmux is not installed (apt-get install tmux): the terminal cases in tmux were not tried")
        return
    line = r"^tarnwick: [\d,]+ of [\d,]+ dir"
    make_tree(os.path.join(back, "T"))
    out = os.path.join(root, "t.out")
    term = Tmux(root, "%s -i%s > %s" % (TARNWICK, os.path.join(mnt, "T"), out), 80)
    try:
        # The line cut to the terminal, and the echo of ^C after it.
        check(term.wait(line, width=77), "tmux: no line of 77 columns: %r" % term.screen())
        term.tmux("send-keys", "-t", "t", "C-c")
        check(term.wait(r"^@@END 130$"), "tmux: ^C did not end the run: %r" % term.screen())
        shown = term.screen(history=True)
        check(re.search(line, shown, re.M) is None and "^C" not in shown, "tmux: ^C left %r" % shown)
        check("tarnwick: interrupted after" in shown, "tmux: no stopped summary: %r" % shown)
    finally:
        term.close()
    thaw(os.path.join(back, "T"))
    shutil.rmtree(os.path.join(back, "T"))
    make_tree(os.path.join(back, "T"))
    term = Tmux(root, "%s -i%s > %s" % (TARNWICK, os.path.join(mnt, "T"), out), 200)
    try:
        check(term.wait(line), "tmux: no line at 200 columns: %r" % term.screen())
        # Held still while the terminal re-wraps the line, so that what tmux itself moves
        # into its history is known before the run's next erase.
        pid = int(subprocess.run(["pgrep", "-f", "-n", "^" + re.escape(TARNWICK + " -i" + os.path.join(mnt, "T"))],
                                 capture_output=True, text=True).stdout.split()[0])
        os.kill(pid, signal.SIGSTOP)
        time.sleep(0.2)
        term.tmux("resize-window", "-t", "t", "-x", "20")
        time.sleep(0.2)
        kept = term.tmux("display-message", "-p", "-t", "t", "#{history_size}").strip()
        os.kill(pid, signal.SIGCONT)
        check(term.wait(r"^@@END 0$"), "tmux: the resized run did not end: %r" % term.screen())
        after = term.tmux("display-message", "-p", "-t", "t", "#{history_size}").strip()
        check(kept == after, "tmux: the terminal's history grew from %s to %s rows after the resize" % (kept, after))
        shown = term.screen()
        check(re.search(r"^tarnwick: [\d,]+ of", shown, re.M) is None and "tarnwick: " in shown,
              "tmux: the line stayed on the screen after a resize: %r" % shown)
    finally:
        term.close()
    thaw(os.path.join(back, "T"))
    shutil.rmtree(os.path.join(back, "T"))
    print("tmux: a typed ^C and a resize from 200 to 20 columns left none of the line")


GAP = 1.0


def second_signal(root):
    """f. A second SIGINT once the run has taken the first, while it is still stopping (here
    on a file system that takes 0.4 s a call, so that the stop lasts seconds; the run takes
    a signal when the call it is in returns), ends it at once, as a kill does: no stopped
    summary at the terminal, none in the record."""
    back, mnt = os.path.join(root, "back2"), os.path.join(root, "mnt2")
    os.mkdir(back)
    os.mkdir(mnt)
    proc = subprocess.Popen([SLOWFS, back, mnt, "400000"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        os.mkdir(os.path.join(back, "probe"))
        deadline = time.time() + 20
        while not os.path.isdir(os.path.join(mnt, "probe")) and time.time() < deadline:
            time.sleep(0.1)
        tree = os.path.join(back, "W")
        for d in range(3):
            os.makedirs(os.path.join(tree, "d%d" % d))
            for f in range(4):
                open(os.path.join(tree, "d%d" % d, "f%d" % f), "w").close()
        rec = os.path.join(root, "w.json")
        def twice(p, master):
            p.send_signal(signal.SIGINT)
            time.sleep(GAP)
            p.send_signal(signal.SIGINT)
        status, _, _, shown = run(["-i" + os.path.join(mnt, "W"), "-r" + rec], False, True, act=once_deleting(twice))
        with open(rec) as f:
            kinds = [json.loads(line)["kind"] for line in f]
        check(status == -signal.SIGINT and b"interrupted" not in shown and "summary" not in kinds,
              "a second SIGINT while the run stopped: status %d, %r, record %r" % (status, shown[-120:], kinds))
        print("a second SIGINT while the run stopped ended it at once, with no summary")
    finally:
        livetest.unmount(mnt, proc)


HINT = b"Try 'tarnwick --help' for the list of switches.\r\n"


def hint(root):
    """g. An unknown switch: standard output as always; a person is pointed to --help on
    the terminal, and nothing is written where standard error is no terminal. A run over
    within half a second shows nothing there at all."""
    quick = os.path.join(root, "quick")
    os.makedirs(os.path.join(quick, "sub"))
    status, _, _, shown = run(["-i" + quick], True, True)
    check(status == 0 and shown == b"" and not os.path.exists(quick), "a quick run showed %r" % shown)
    status, out, _, shown = run(["-h"], False, True)
    check(status == 1 and out == livetest.emsg1(b"-h"), "-h: %d %r" % (status, out))
    check(shown == HINT, "-h at a terminal showed %r" % shown)
    # Both on one terminal: the hint follows the refusal it explains.
    status, _, _, shown = run(["-h"], True, True)
    check(shown == livetest.emsg1(b"-h").replace(b"\n", b"\r\n") + HINT, "-h, both on a terminal: %r" % shown)
    # No hint for a terminal that says it can show nothing, or says nothing.
    for term in ("dumb", ""):
        status, out, _, shown = run(["-h"], True, True, env_extra={"TERM": term})
        check(shown == livetest.emsg1(b"-h").replace(b"\n", b"\r\n"), "-h with TERM=%r showed %r" % (term, shown))
    status, out, err, shown = run(["-h"], False, False)
    check(out == livetest.emsg1(b"-h") and err == b"", "-h without a terminal: %r" % err)
    print("an unknown switch points to --help at a terminal only")


def main():
    if os.geteuid() != 0:
        skip("it must run as root, to mount")
    if not os.path.exists("/dev/fuse"):
        skip("no /dev/fuse")
    if not SLOWFS:
        skip("the slow file system was not built: libfuse3's headers are missing "
             "(apt-get install libfuse3-dev pkgconf, then configure again)")
    root = tempfile.mkdtemp(prefix="twk-test.progress.", dir="/tmp")
    back, mnt = os.path.join(root, "back"), os.path.join(root, "mnt")
    os.mkdir(back)
    os.mkdir(mnt)
    proc = subprocess.Popen([SLOWFS, back, mnt, "2000"], stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(root, "fs.err"), "w"))
    try:
        os.mkdir(os.path.join(back, "probe"))
        deadline = time.time() + 20
        while not os.path.isdir(os.path.join(mnt, "probe")):
            if proc.poll() is not None or time.time() > deadline:
                skip("the FUSE file system could not be mounted")
            time.sleep(0.1)
        for jobs in ([], ["-J8"]):
            what = "-J8" if jobs else "serially"
            # a. Both on one terminal.
            make_tree(os.path.join(back, "A"))
            log_a = os.path.join(root, "a.log")
            status, _, _, shown = run(["-i" + os.path.join(mnt, "A"), "-l" + log_a] + jobs, True, True)
            check(status == 0, what + ": status %d" % status)
            check_terminal(shown, log_messages(log_a), what + ", one terminal", True)
            # b. The line alone on the terminal, against a twin with none.
            make_tree(os.path.join(back, "B"))
            make_tree(os.path.join(back, "C"))
            log_b, log_c = os.path.join(root, "b.log"), os.path.join(root, "c.log")
            status_b, out_b, _, shown_b = run(["-i" + os.path.join(mnt, "B"), "-l" + log_b] + jobs, False, True)
            status_c, out_c, err_c, shown_c = run(["-i" + os.path.join(mnt, "C"), "-l" + log_c] + jobs, False, False)
            check(status_b == status_c and out_b == out_c.replace(b"/C", b"/B"),
                  what + ": standard output differs with a terminal: %r / %r" % (out_b[:120], out_c[:120]))
            check(log_messages(log_b) == [m.replace("/C", "/B") for m in log_messages(log_c)],
                  what + ": the log differs with a terminal")
            check_terminal(shown_b, log_messages(log_b), what + ", the line alone", False)
            # c. No terminal: nothing on standard error, nor on the terminal the run never had.
            check(err_c == b"" and shown_c == b"", what + ": with standard error a pipe it wrote %r" % err_c[:100])
            # d. -q at a terminal.
            make_tree(os.path.join(back, "D"))
            status, _, _, shown = run(["-i" + os.path.join(mnt, "D"), "-q"] + jobs, False, True)
            check(shown == b"", what + ": -q wrote %r" % shown[:100])
            for t in "ABCD":
                thaw(os.path.join(back, t))
                shutil.rmtree(os.path.join(back, t))
            for log in (log_a, log_b, log_c):
                os.unlink(log)
            print("%s: the line showed, rose and was cleared; the summary is the log's; "
                  "output and log as without a terminal; nothing without one, nothing with -q" % what)
        for jobs in ([], ["-J8"]):
            what = "-J8" if jobs else "serially"
            resized(back, mnt, root, jobs, what)
            stopped(back, mnt, root, jobs, what)
        hint(root)
        tmux_cases(back, mnt, root)
        second_signal(root)
        # A dry run says what would go, and its summary is its log's too.
        make_tree(os.path.join(back, "F"))
        log_f = os.path.join(root, "f.log")
        status, _, _, shown = run(["-i" + os.path.join(mnt, "F"), "-l" + log_f, "-n"], True, True)
        check(b"tarnwick (dry run): " in shown and b"would be removed" in shown, "dry run: %r" % shown[-200:])
        check_terminal(shown, log_messages(log_f), "a dry run", True)
        thaw(os.path.join(back, "F"))
        # -j alone on one processor: here, where each call waits, it runs 64 threads. A helper
        # starts only for work it may take: with more directories side by side than threads,
        # every one has some.
        make_tree(os.path.join(back, "G"))
        for d in range(40, 80):
            os.mkdir(os.path.join(back, "G", "d%02d" % d))
            with open(os.path.join(back, "G", "d%02d" % d, "f"), "w") as fh:
                fh.write("x")
        p = subprocess.Popen(["taskset", "-c", str(min(os.sched_getaffinity(0))), TARNWICK,
                              "-i" + os.path.join(mnt, "G"), "-j"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        most = 0
        deadline = time.time() + 300
        while p.poll() is None and time.time() < deadline:
            try:
                with open("/proc/%d/status" % p.pid) as f:
                    most = max([most] + [int(l.split()[1]) for l in f if l.startswith("Threads:")])
            except (OSError, ValueError):
                pass
            time.sleep(0.005)
        check(p.wait(timeout=60) == 0 and 64 <= most <= 66,
              "-j alone on one processor of a FUSE file system: at most %d threads seen" % most)
        thaw(os.path.join(back, "G"))
        # c. Standard error a file.
        make_tree(os.path.join(back, "E"))
        err_file = os.path.join(root, "err.txt")
        with open(err_file, "wb") as f:
            subprocess.run([TARNWICK, "-i" + os.path.join(mnt, "E")], stdout=subprocess.DEVNULL, stderr=f,
                           env=dict(os.environ, TERM="xterm"), timeout=300)
        check(os.path.getsize(err_file) == 0, "with standard error a file, it wrote to it")
        thaw(os.path.join(back, "E"))
    finally:
        livetest.unmount(mnt, proc)
        thaw(root)
        shutil.rmtree(root, ignore_errors=True)
    livetest.finish()


if __name__ == "__main__":
    main()
