/* command.cpp: the command line read into one value, without touching anything; its
** refusals, each with its parameter message; the usage and --help texts. */
#include "command.h"

#include "progress.h"
#include "report.h"
#include "run.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr char achDescribe[] =
    "Tarnwick is designed to remove the Desktop Directory Structure by deleting\n"
    "the Desktop Directory, all Subdirectories, and all Files in all Directories.\n\n"
    "Tarnwick is not normally designed to be run as a stand alone program. However,\n"
    "it can be run to remove any Directory with it's Subdirectories and all files\n"
    "in all Directories by passing the starting Directory as the only parameter.\n\n"
    "For example, to delete the OS2 Directory from drive C, all Subdirectories of\n"
    "the OS2 Directory and all Files in the OS2 Directory and all Subdirectories\n"
    "run Tarnwick as shown below:\n"
    "   Tarnwick -iC:\\OS2\n\n"
    "WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING\n\n"
    "DO NOT RUN this program unless you are sure you know what you want to delete.\n"
    "Once the program is started, it will delete all Directories and Files without\n"
    "requiring or asking for any additional input.\n\n"
    "WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING WARNING";

/* The value of -J: C_THREADS_CHOSEN when empty; else a decimal number from 1, more than
** C_THREADS_MAX counting as that many. 0 when it is no such number. */
unsigned ThreadsFromValue(const char *psz) {
    if (!*psz) return C_THREADS_CHOSEN;
    unsigned long n = 0;
    for (const char *pch = psz; *pch; pch++) {
        if (*pch < '0' || *pch > '9') return 0;
        n = n * 10 + static_cast<unsigned long>(*pch - '0');
        if (n > C_THREADS_MAX) n = C_THREADS_MAX;
    }
    return static_cast<unsigned>(n);
}

/* The value of -M: a decimal number from 1; 0 when it is no such number, or too large. */
uint64_t CountFromValue(const char *psz) {
    if (!*psz) return 0;
    uint64_t n = 0;
    for (const char *pch = psz; *pch; pch++) {
        if (*pch < '0' || *pch > '9') return 0;
        uint64_t d = static_cast<uint64_t>(*pch - '0');
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

/* ch upper-cased, ASCII letters only: switch letters are compared so. */
char AsciiUpper(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

/* Does the text after -B ask for a preview? It does when it begins with an n, and when it
** is made of switch letters, '-' and digits only and holds an n anywhere (-bqn, -bj4n,
** -b-n): switches run together. Other text (-Bjunk) is ignored, as it always was. */
bool HoldsPreview(const char *pszValue) {
    if (AsciiUpper(*pszValue) == 'N') return true;
    bool fPreview = false;
    for (const char *pch = pszValue; *pch; pch++) {
        char ch = AsciiUpper(*pch);
        if (ch == 'N') fPreview = true;
        else if (!strchr("BILJQSRM-0123456789", ch)) return false;
    }
    return fPreview;
}

/* Is the text after -L or -R switches run together rather than a file's name? It is when
** it is made of switch letters, '-' and digits only and holds an n (-ln, -rqn, -l-n): a
** preview would be taken for a name and the run would delete. After -R an f counts too,
** for the rm reflex (-rf). A name with a dot, a slash or any other letter is a name. */
bool RunTogether(const char *pszValue, bool fRmReflex) {
    bool fSwitch = false;
    for (const char *pch = pszValue; *pch; pch++) {
        char ch = AsciiUpper(*pch);
        if (ch == 'N' || (fRmReflex && ch == 'F')) fSwitch = true;
        else if (!strchr("BILJQSRM-0123456789", ch)) return false;
    }
    return fSwitch;
}

constexpr size_t CCH_ROOT_MIN = 4;
constexpr size_t CCH_ROOT_MAX = 64;

/* What --help adds to the usage text: a line for each switch, within 80 columns. */
constexpr char achSwitches[] =
    "\n"
    "  -i<dir>     the start directory to remove, 4 to 64 bytes, glued to the -i\n"
    "  -l<file>    append a time-stamped trace of every step to this log file\n"
    "  -b          the first failure ends the run\n"
    "  -n          a dry run: print and log what a run would, change nothing\n"
    "  -j[<n>]     n threads at once, 1 to 64, on XFS at most half its allocation\n"
    "              groups; -j alone: 2 a processor, 16 at least, 64 on a network or\n"
    "              FUSE file system\n"
    "  -q          no progress line at a terminal (one is shown on standard error)\n"
    "  -s          exit status 2 when the run ended but something it tried to remove\n"
    "              is left (a failure reported); 0 when nothing is, and also when\n"
    "              the start is not there or is a file: nothing was removed\n"
    "  -r<file>    append a JSON Lines record of the run: its start, each report and\n"
    "              its summary; the log's and the record's files are never reached\n"
    "              through a link in their last part, nor below the start directory\n"
    "              through a link or a mount\n"
    "  -m<count>   delete nothing when more than count directories (the start\n"
    "              directory counted) are found\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "Examples:\n"
    "  tarnwick -s -i/srv/build; [ $? -eq 2 ] && echo something is left\n"
    "  tarnwick -i/srv/build -r/var/log/build.json   (jq -c . reads it)\n"
    "  tarnwick -n -i/srv/build -r/tmp/count.json    (its dirs_found, for -m)\n"
    "  tarnwick -m2000 -i/srv/build\n";

/* Show the last parameter message, ach, and end with status 1. The log is never open here,
** so LogLine() does nothing; it is called as for every other message. */
int ParameterExit(TWKRUN &run, char (&ach)[CCH_ERROR]) {
    PlatEndRun();
    ConsoleWrite(run, ach);
    LogLine(run, ach);
    ConsoleFlush(run);
    return 1;
}

/* Refuse the switch pchArg with Emsg1. A person at a terminal is also told, on standard
** error, where the switches are listed; standard output is the same either way. */
int RefuseSwitch(TWKRUN &run, const char *pchArg) {
    char ach[CCH_ERROR];
    ComposeLine(ach, "Emsg1 - Invalid Parameter Identifier %s\n", ValueText(pchArg));
    int iStatus = ParameterExit(run, ach);
    /* After the refusal, which is out once ParameterExit() returns: a hint read before the
    ** error it explains reads as the error itself. */
    if (PersonAtStderr()) {
        static const char achHint[] = "Try 'tarnwick --help' for the list of switches.\n";
        ssize_t r = write(2, achHint, sizeof achHint - 1);
        (void)r;
    }
    return iStatus;
}

} // namespace

/* Show the usage text, and with fSwitches the line of each switch; status 0, unless it
** could not be written. */
int ShowUsage(TWKRUN &run, bool fSwitches) {
    PlatEndRun();
    ConsoleWrite(run, achDescribe);
    if (fSwitches) ConsoleWrite(run, achSwitches);
    ConsoleFlush(run);
    return run.fConsoleLost ? 1 : 0;
}

/* Read the switches of argv as far as the first that ends the command line. Reading stops
** at --help, --version and every refusal but the two that are shown after the rest has
** been read: a log name too long and an argument without an initial '-'. */
COMMAND ReadCommandLine(int argc, char **argv) {
    COMMAND cmd;
    const char *pszLogTooLong = nullptr;
    const char *pszJsonBad = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *pchArg = argv[i];
        cmd.iEnd = i;
        /* The two words every user of this system tries first; each ends the command line
        ** at once, as a refused switch does, but with status 0. */
        if (!strcmp(pchArg, "--help")) return cmd.ask = ASK_HELP, cmd;
        if (!strcmp(pchArg, "--version")) return cmd.ask = ASK_VERSION, cmd;
        char chLetter = AsciiUpper(pchArg[1]);
        const char *pchValue = chLetter ? pchArg + 2 : pchArg + 1;
        size_t cchValue = strlen(pchValue);
        bool fRefused = false;
        switch (chLetter) {
        case 'B':
            /* Text after -B is ignored, but not a preview in it: -bn, -bqn and -b-n are read
            ** as -b -n by every user of short switches, and dropping the n would turn a
            ** preview into a deletion. */
            fRefused = HoldsPreview(pchValue);
            cmd.opt.fBypass = false;
            break;
        case 'N':
            /* -nb, -ni<dir>: no text after -N is ignored, so no spelling of a preview runs
            ** without it. */
            fRefused = *pchValue != '\0';
            cmd.opt.fDryRun = true;
            break;
        case 'Q':
            fRefused = *pchValue != '\0';
            cmd.opt.fQuiet = true;
            break;
        case 'J':
            cmd.opt.cThreads = ThreadsFromValue(pchValue);
            fRefused = cmd.opt.cThreads == 0;
            break;
        case 'I':
            /* The length limit keeps the root of a drive out; on this system the root has
            ** spellings of every length, so it is also refused by what it is, when the run
            ** is begun on it (BeginRuns()). */
            if (cchValue < CCH_ROOT_MIN || cchValue > CCH_ROOT_MAX) {
                cmd.ask = ASK_BAD_ROOT;
                cmd.pszBad = pchValue;
                return cmd;
            }
            cmd.opt.pszRoot = pchValue;
            break;
        case 'L':
            if (RunTogether(pchValue, false)) fRefused = true;
            else if (cchValue > CCH_MAXPATH - 1) pszLogTooLong = pchValue;
            else cmd.opt.pszLog = pchValue;
            break;
        case 'S':
            fRefused = *pchValue != '\0';
            cmd.opt.fPartly = true;
            break;
        case 'R':
            /* A record asked for and not made would leave its reader with nothing: no name,
            ** or one too long, is refused, as the log's is. */
            if (RunTogether(pchValue, true)) fRefused = true;
            else if (cchValue == 0 || cchValue > CCH_MAXPATH - 1) pszJsonBad = pchValue;
            else cmd.opt.pszJson = pchValue;
            break;
        case 'M':
            cmd.opt.cDirsMost = CountFromValue(pchValue);
            fRefused = cmd.opt.cDirsMost == 0;
            break;
        default:
            fRefused = true;
        }
        if (fRefused) {
            cmd.ask = ASK_BAD_SWITCH;
            cmd.pszBad = pchArg;
            return cmd;
        }
    }
    cmd.iEnd = i;
    if (i < argc || pszLogTooLong) {
        cmd.ask = ASK_BAD_PARAMETER;
        cmd.pszBad = i < argc ? nullptr : pszLogTooLong;
    } else if (pszJsonBad) {
        cmd.ask = ASK_BAD_RECORD;
        cmd.pszBad = pszJsonBad;
    }
    return cmd;
}

/* Begin the run on each start directory the command line named before its reading
** stopped, in turn, a later one beginning it anew; the root is refused by what it is,
** decided on the very handle the run then works from. The first refused ends the command
** line as it is read: cmd asks for its Emsg3. */
void BeginRuns(char **argv, COMMAND &cmd) {
    for (int i = 1; i < cmd.iEnd; i++) {
        const char *pchArg = argv[i];
        if (pchArg[1] == '-' || AsciiUpper(pchArg[1]) != 'I') continue;
        if (PlatBeginRun(pchArg + 2)) {
            cmd.ask = ASK_BAD_ROOT;
            cmd.pszBad = pchArg + 2;
            return;
        }
    }
}

/* The parameter message cmd asks for, and status 1. */
int RefuseCommand(TWKRUN &run, const COMMAND &cmd) {
    char ach[CCH_ERROR];
    switch (cmd.ask) {
    case ASK_BAD_SWITCH:
        return RefuseSwitch(run, cmd.pszBad);
    case ASK_BAD_RECORD:
        ComposeLine(ach, "Emsg30 - Invalid Record File %s\n", ValueText(cmd.pszBad));
        ConsoleWrite(run, ach);
        snprintf(ach, sizeof ach, "Emsg5- Program Terminated Due to Parameter Error");
        return ParameterExit(run, ach);
    case ASK_BAD_ROOT:
        snprintf(ach, sizeof ach, "Emsg3 - Invalid or Missing Root Directory %s", ValueText(cmd.pszBad));
        return ParameterExit(run, ach);
    default:
        if (cmd.pszBad) ComposeLine(ach, "Emsg29 - Invalid Logging File %s\n", ValueText(cmd.pszBad));
        else snprintf(ach, sizeof ach, "Emsg4 - Parameter Without Initial '-'");
        ConsoleWrite(run, ach);
        snprintf(ach, sizeof ach, "Emsg5- Program Terminated Due to Parameter Error");
        return ParameterExit(run, ach);
    }
}
