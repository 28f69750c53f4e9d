#!/usr/bin/python3
"""completion_test.py: the bash completion, typed into a real interactive bash.

bash -i runs under a pseudo-terminal, the keys go in as a person types them, TAB included,
and readline puts its completion on the line. The line is then run as printf's arguments
(Ctrl-A, "printf '<%s>\\n' ", Enter), so that the shell itself says which words it holds,
as it would hand them to the program. Each case is tried with the completion sourced on its
own and loaded on demand by bash-completion (as the package installs it), when that is
installed; with TWK_REQUIRE_COMPLETION=1 its absence is a failure.

  a. the switches are candidates of their own, listed apart, and one is completed alone;
  b. a directory whose name holds a space, after -i, is quoted so that the shell keeps it
     one word, also where the typed part was quoted already, and a name that is also a
     pattern stays that name;
  c. ~ and ~/dir after -i, -l and -r are expanded, since no shell expands a ~ glued to a
     switch: the run is given the path, not a directory called ~, and $HOME/dir is a
     directory as well;
  d. a name holding any character the shell treats apart ($, `, !, quotes, \, blanks, a
     line break, a pattern, a leading ~ or #, ;&|()<>, {}, = and a byte that is no UTF-8),
     after -i, -l and -r, unquoted and within an open quote, is put on the line so that
     the program is given exactly its bytes: nothing is expanded, run or cut short.

Usage: completion_test.py COMPLETION_FILE. Exits 0 when every check held, 1 when one
failed, 77 (skip) without bash.
"""
import os
import pty
import pwd
import re
import select
import shutil
import sys
import tempfile
import time

import livetest
from livetest import check

COMPLETION = os.path.abspath(sys.argv[1])
LOADER = "/usr/share/bash-completion/bash_completion"
DONE = b"@@DONE@@"
SWITCHES = ["-i", "-l", "-b", "-n", "-j", "-q", "-s", "-r", "-m", "--help", "--version"]
NOISE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b[=>]|\x07")


class Bash:
    """An interactive bash on a pseudo-terminal of its own."""

    def __init__(self, cwd, env, setup):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], env)
        self.buf = b""
        # Said before each prompt, never by readline's redrawing of the line.
        self.send("PS1='$ '; PROMPT_COMMAND=\"printf '@@DO''NE@@\\\\n'\"\r")
        self.until_prompt()
        for line in setup:
            self.send(line + "\r")
            self.until_prompt()

    def send(self, text):
        os.write(self.fd, text.encode() if isinstance(text, str) else text)

    def read_to_prompt(self, timeout):
        """Read what the terminal shows until the next prompt, for timeout seconds at most;
        whether the prompt came."""
        deadline = time.time() + timeout
        while DONE not in self.buf and time.time() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.5)
            if ready:
                try:
                    self.buf += os.read(self.fd, 65536)
                except OSError:
                    break
        return DONE in self.buf

    def until_prompt(self, timeout=20):
        """What the terminal showed up to the next prompt, escapes and bells taken out."""
        self.read_to_prompt(timeout)
        shown, _, self.buf = self.buf.partition(DONE)
        return NOISE.sub(b"", shown).replace(b"\r", b"").decode("utf-8", "replace")

    def words(self, typed):
        """The words the shell holds once typed, TABs and all, is on the line."""
        self.send(typed + "\x01printf '<%s>\\n' \r")
        shown = self.until_prompt()
        return re.findall(r"^<(.*)>$", shown, re.M)

    def bytes_of(self, typed, timeout=10):
        """The bytes of each word the shell holds once typed, TABs and all, is on the line,
        or None when the line would not run (Ctrl-C then ends it)."""
        self.send(typed + "\x01printf '%s\\0' \x05 | od -An -tx1 -v | tr -d ' \\n'; echo\r")
        if not self.read_to_prompt(timeout):
            self.send("\x03")
            self.until_prompt()
            return None
        shown = self.until_prompt()
        found = re.findall(r"^((?:[0-9a-f]{2})+)$", shown, re.M)
        if not found:
            return None
        return bytes.fromhex(found[-1]).split(b"\0")[:-1]

    def close(self):
        self.send("exit\r")
        deadline = time.time() + 10
        while time.time() < deadline:
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                break
            time.sleep(0.1)
        else:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def cases(sh, home, what):
    # a. Several candidates: nothing but their common part goes on the line, and a second
    # TAB lists each apart; one alone is completed.
    check(sh.words("tarnwick --\t") == ["tarnwick", "--"], what + ": --<TAB> put %r" % sh.words("tarnwick --\t"))
    got = sh.words("tarnwick -\t")
    check(got == ["tarnwick", "-"], what + ": -<TAB> put %r" % got)
    sh.send("tarnwick -\t\t")
    time.sleep(0.5)
    sh.send("\x15\r")  # the listing, then the line taken away and an empty command run
    listed = sh.until_prompt()
    shown = set(listed.replace("tarnwick -", " ").split()) - {"$"}
    check(shown == set(SWITCHES), what + ": -<TAB><TAB> listed %r" % sorted(shown))
    got = sh.words("tarnwick --v\t")
    check(got == ["tarnwick", "--version"], what + ": --v<TAB> put %r" % got)
    # b. A space in a directory's name stays inside the word.
    for typed in ("-iwi", "-iwith\\ s", "-i'with s", "-Iwi"):
        got = sh.words("tarnwick " + typed + "\t")
        want = "-" + typed[1] + "with space/"
        check(got == ["tarnwick", want], what + ": %s<TAB> put %r" % (typed, got))
    got = sh.words("tarnwick -is\t")
    check(got == ["tarnwick", "-isub/"], what + ": -is<TAB> put %r" % got)
    # A name that is also a pattern stays the name ([s]ub would match sub).
    got = sh.words("tarnwick -i[\t")
    check(got == ["tarnwick", "-i[s]ub/"], what + ": -i[<TAB> put %r" % got)
    # The completion's own shell settings stay its own.
    got = sh.words("$-")
    check(len(got) == 1 and "f" not in got[0], what + ": the shell's flags after a completion: %r" % got)
    got = sh.words("$(shopt -p nullglob dotglob failglob nocaseglob | tr ' ' _)")
    want = ["shopt_-u_nullglob", "shopt_-u_dotglob", "shopt_-u_failglob", "shopt_-u_nocaseglob"]
    check(got == want, what + ": the shell's options after a completion: %r" % got)
    # c. The home directory, as the program must be given it.
    typings = [("-i~/hom", "-i%s/hometree/" % home), ("-i~/hometree/in", "-i%s/hometree/inner/" % home),
               ("-l~/lo", "-l%s/log.txt" % home), ("-r~/rec", "-r%s/record.json" % home),
               ("-i$HOME/ho", "-i%s/hometree/" % home)]
    # Another user's home, as the shell expands ~root: the directory itself, which only /
    # need be readable for.
    root_home = pwd.getpwuid(0)
    if os.path.isdir(root_home.pw_dir) and root_home.pw_dir != "/":
        typings.append(("-i~" + root_home.pw_name, "-i%s/" % root_home.pw_dir.rstrip("/")))
    for typed, want in typings:
        got = sh.words("tarnwick " + typed + "\t")
        check(got == ["tarnwick", want], what + ": %s<TAB> put %r, not %r" % (typed, got, want))


# d. Names the shell would read otherwise, each by a part typed before the TAB, and the
# path the program must be given. "buildx" is there for b$c, as the shell holds c=uildx.
HOSTILE_DIRS = [b"w`id`", b"b$c", b"buildx", b"y$(id)", b"h!x", b'd"q', b"s'q", b"k\\z",
                b"a b  c", b"t\tb", b"n\nl", b"g*?[x]", b"~u", b"#m", b"o;&|()<>",
                b"c{1,2}", b"e=f:g@h", b"x\xffz"]
HOSTILE_FILES = [b"F`id` $x\n.log", b"R'\"!\xfe;.json"]
HOSTILE = [("-iw", b"-iw`id`/"), ("-ib$", b"-ib$c/"), ("-iy", b"-iy$(id)/"), ("-ih", b"-ih!x/"),
           ("-id", b'-id"q/'), ("-is", b"-is'q/"), ("-ik", b"-ik\\z/"), ("-ia", b"-ia b  c/"),
           ("-it", b"-it\tb/"), ("-in", b"-in\nl/"), ("-ig", b"-ig*?[x]/"), ("-i\\~", b"-i~u/"),
           ("-i#", b"-i#m/"), ("-io", b"-io;&|()<>/"), ("-ic", b"-ic{1,2}/"),
           ("-ie", b"-ie=f:g@h/"), ("-ix", b"-ix\xffz/"), ("-Iy", b"-Iy$(id)/"),
           ("-lF", b"-lF`id` $x\n.log"), ("-rR", b"-rR'\"!\xfe;.json"),
           # within a quote still open, the quote it is in
           ("-i'b$", b"-ib$c/"), ("-i's", b"-is'q/"), ("-i'n", b"-in\nl/"), ('-i"b$', b"-ib$c/"),
           ('-i"h', b"-ih!x/"), ('-i"d', b'-id"q/'), ('-i"w', b"-iw`id`/"), ("-i$'s", b"-is'q/"),
           ("-i$'k", b"-ik\\z/"), ("-l'F", b"-lF`id` $x\n.log"), ('-r"R', b"-rR'\"!\xfe;.json")]


def hostile_cases(sh, what):
    for typed, want in HOSTILE:
        got = sh.bytes_of("tarnwick " + typed + "\t")
        check(got == [b"tarnwick", want], what + ": %s<TAB> gave the program %r, not %r" % (typed, got, want))


def main():
    if not os.path.exists("/bin/bash"):
        livetest.skip("TWK_REQUIRE_COMPLETION", "the completion test", "no bash")
    root = tempfile.mkdtemp(prefix="twk-test.completion.", dir="/tmp")
    try:
        work, home = os.path.join(root, "work"), os.path.join(root, "home")
        os.makedirs(os.path.join(work, "with space", "inside"))
        os.makedirs(os.path.join(work, "sub"))
        os.makedirs(os.path.join(work, "[s]ub"))
        os.makedirs(os.path.join(home, "hometree", "inner"))
        for name in ("log.txt", "record.json"):
            open(os.path.join(home, name), "w").close()
        hostile = os.path.join(root, "hostile").encode()
        for name in HOSTILE_DIRS:
            os.makedirs(os.path.join(hostile, name))
        for name in HOSTILE_FILES:
            open(os.path.join(hostile, name), "w").close()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TERM": "xterm",
               "INPUTRC": "/dev/null", "LANG": "C.UTF-8"}
        modes = [("sourced", ["source '%s'" % COMPLETION])]
        if os.path.exists(LOADER):
            user = os.path.join(root, "bash-completion")
            os.makedirs(os.path.join(user, "completions"))
            shutil.copy(COMPLETION, os.path.join(user, "completions", "tarnwick"))
            env_bc = dict(env, BASH_COMPLETION_USER_DIR=user)
            modes.append(("loaded by bash-completion", ["source " + LOADER], env_bc))
        elif os.environ.get("TWK_REQUIRE_COMPLETION") == "1":
            check(False, "bash-completion is required here (apt-get install bash-completion)")
        else:
            print("SKIP: bash-completion is not installed (apt-get install bash-completion); "
                  "the completion was tried sourced on its own only")
        for mode in modes:
            what, setup = mode[0], mode[1]
            sh = Bash(work, mode[2] if len(mode) > 2 else env, setup)
            try:
                cases(sh, home, what)
            finally:
                sh.close()
            sh = Bash(hostile, mode[2] if len(mode) > 2 else env, setup + ["c=uildx x=X"])
            try:
                hostile_cases(sh, what)
            finally:
                sh.close()
            print("%s: switches apart, a space quoted, ~ expanded, every name given as it is" % what)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    livetest.finish()


if __name__ == "__main__":
    main()
