#!/usr/bin/env python3
"""The product's sources are macOS code: Linux is only where they are built and tested, with
platform/ standing in for the macOS interfaces that Linux lacks. This check fails, naming file
and line, when a source outside platform/, tests/ and bench/ includes a Linux-only header,
calls a Linux-only function, uses a Linux-only flag or reads /proc/.

    check_macos_code.py [FOLDER]    (default: the repository this script lies in)

Comments are not read; string literals are, for "/proc/". Exit 0 when nothing is found, 1
with one line a finding ("file:line: what; why") otherwise, 2 on a usage error.
"""

import os
import re
import sys

# Folders whose files may use this system's own interfaces: the stand-ins, and what only
# builds and tests here. build/ and hidden folders hold no sources of the product.
ALLOWED_FOLDERS = ("platform", "tests", "bench", "build")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inc", ".def", ".m", ".mm", ".ipp")

# Headers that macOS does not have, each with why.
LINUX_HEADERS = {
    "linux/": "the Linux kernel's own interface headers",
    "sys/epoll.h": "epoll is Linux's; macOS waits with kqueue",
    "sys/inotify.h": "inotify is Linux's; macOS watches files with kqueue or FSEvents",
    "sys/prctl.h": "prctl is a Linux system call",
    "sys/sysinfo.h": "sysinfo is Linux's; macOS answers through sysctl",
    "sys/random.h": "getrandom's header; macOS declares only getentropy there, arc4random_buf is in stdlib.h",
    "sys/syscall.h": "Linux's system-call numbers; macOS has no stable ones",
    "mntent.h": "the mount table of /etc/mtab; macOS lists mounts with getfsstat",
    "malloc.h": "glibc's allocator extensions; macOS has malloc/malloc.h",
    "sys/vfs.h": "Linux's statfs header; macOS has sys/mount.h",
    "sys/eventfd.h": "eventfd is Linux's",
    "sys/timerfd.h": "timerfd is Linux's; macOS times with kqueue or dispatch",
    "sys/signalfd.h": "signalfd is Linux's; macOS takes signals through kqueue",
    "sys/sendfile.h": "Linux's sendfile; macOS's has another signature in sys/socket.h",
}

# Functions that macOS does not have (a name ending "_" stands for a family), each with why.
LINUX_FUNCTIONS = {
    "epoll_": "epoll is Linux's; macOS waits with kqueue",
    "inotify_": "inotify is Linux's",
    "eventfd": "eventfd is Linux's",
    "timerfd_": "timerfd is Linux's",
    "signalfd": "signalfd is Linux's",
    "prctl": "prctl is a Linux system call",
    "gettid": "Linux's task id; macOS names threads with pthread_mach_thread_np or pthread_threadid_np",
    "getrandom": "Linux's; macOS has getentropy and arc4random_buf",
    "pipe2": "Linux's; macOS has pipe, then fcntl(FD_CLOEXEC)",
    "accept4": "Linux's; macOS has accept, then fcntl(FD_CLOEXEC)",
    "sem_init": "unnamed POSIX semaphores are not supported on macOS; it counts with dispatch semaphores",
    "sem_timedwait": "macOS has no timed wait on a POSIX semaphore",
    "sem_clockwait": "glibc's; macOS has no timed wait on a POSIX semaphore",
    "syscall": "raw Linux system calls; deprecated on macOS, whose numbers differ",
    "memfd_create": "memfd is Linux's",
    "sendfile": "Linux's sendfile; macOS's takes other arguments",
    "statx": "statx is Linux's; macOS has stat and getattrlist",
}

# Flags that only Linux's headers define, each with why.
LINUX_FLAGS = {
    "SOCK_CLOEXEC": "Linux's socket type flag; macOS sets close-on-exec with fcntl",
    "SOCK_NONBLOCK": "Linux's socket type flag; macOS sets O_NONBLOCK with fcntl",
    "MSG_NOSIGNAL": "Linux's send flag; macOS marks the socket SO_NOSIGPIPE instead",
    "MSG_CMSG_CLOEXEC": "Linux's receive flag; macOS sets close-on-exec on a passed descriptor with fcntl",
    "gregs": "glibc's registers of a signal context; macOS's uc_mcontext points at a thread state instead (platform/ucontext)",
    "NGREG": "glibc's count of a signal context's registers; macOS lays them out as a thread state (platform/ucontext)",
}

PROC_WHY = "/proc is Linux's process file system; macOS answers through sysctl and libproc"


def _call_pattern():
    names = [re.escape(n) + (r"\w+" if n.endswith("_") else "") for n in LINUX_FUNCTIONS]
    return re.compile(r"(?<![\w.>])(?:::)?(" + "|".join(names) + r")\s*\(")


CALL = _call_pattern()
FLAG = re.compile(r"\b(" + "|".join(map(re.escape, LINUX_FLAGS)) + r")\b")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def strip_comments(text):
    """The text with comments blanked (line breaks kept), strings and characters kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and i + 1 < n and text[i + 1] == "/":
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif c == "/" and i + 1 < n and text[i + 1] == "*":
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def function_why(name):
    for key, why in LINUX_FUNCTIONS.items():
        if name == key or (key.endswith("_") and name.startswith(key)):
            return why
    return ""


def header_why(header):
    for key, why in LINUX_HEADERS.items():
        if header == key or (key.endswith("/") and header.startswith(key)):
            return why
    return ""


def findings_of(path, shown):
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            text = strip_comments(source.read())
    except OSError as error:
        return [f"{shown}: cannot read: {error.strerror}"]
    found = []
    for number, line in enumerate(text.split("\n"), 1):
        include = INCLUDE.match(line)
        if include and header_why(include.group(1)):
            found.append(f"{shown}:{number}: includes <{include.group(1)}>; {header_why(include.group(1))}")
            continue
        for call in CALL.finditer(line):
            found.append(f"{shown}:{number}: calls {call.group(1)}(); {function_why(call.group(1))}")
        for flag in FLAG.finditer(line):
            found.append(f"{shown}:{number}: uses {flag.group(1)}; {LINUX_FLAGS[flag.group(1)]}")
        if "/proc/" in line:
            found.append(f"{shown}:{number}: reads /proc/; {PROC_WHY}")
    return found


def product_sources(root):
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        if relative == ".":
            subfolders[:] = [d for d in subfolders if d not in ALLOWED_FOLDERS and not d.startswith(".")]
        else:
            subfolders[:] = [d for d in subfolders if not d.startswith(".")]
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, name)
                yield path, os.path.relpath(path, root)
        subfolders.sort()


def root_argument(argv, usage, name):
    """The folder a check's command line names (default: the repository the scripts lie in), or
    None after printing why the command line is wrong."""
    if len(argv) > 2:
        print(usage, file=sys.stderr)
        return None
    root = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    if not os.path.isdir(root):
        print(f"{name}: {root}: not a folder", file=sys.stderr)
        return None
    return root


def main(argv):
    root = root_argument(argv, __doc__.strip().split("\n\n")[1], "check_macos_code")
    if root is None:
        return 2
    findings = []
    checked = 0
    for path, shown in product_sources(root):
        checked += 1
        findings.extend(findings_of(path, shown))
    for finding in findings:
        print(finding)
    if findings:
        print(f"check_macos_code: {len(findings)} Linux-only use(s) in {checked} product sources; "
              "move them behind platform/", file=sys.stderr)
        return 1
    print(f"check_macos_code: {checked} product sources use no Linux-only interface")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
