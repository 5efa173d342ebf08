#!/usr/bin/env python3
"""scripts/check_macos_code.py over small trees: each case one product file (or a file under a
folder the check leaves alone) and the lines the check must name for it, none for a clean one.

    check_macos_code_test.py
"""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_macos_code.py")

# (file, its text, the "file:line" findings expected)
CASES = [
    ("legacy/Clean.cpp", "#include <net/if.h>\nint f() { return pipe(fds); }\n", []),
    ("legacy/Thread.cpp", "#include <pthread.h>\n\nint id() {\n    return ::gettid();\n}\n", ["legacy/Thread.cpp:4"]),
    ("endpoint/Loop.cpp", "int a;\nint b = pipe2(ends, O_CLOEXEC);\n", ["endpoint/Loop.cpp:2"]),
    ("agent/Header.h", "#pragma once\n#include <linux/if_packet.h>\n", ["agent/Header.h:2"]),
    ("agent/Random.cpp", "#include <sys/random.h>\n", ["agent/Random.cpp:1"]),
    ("agent/Poll.cpp", "void f() {\n  epoll_wait(fd, e, 1, 0);\n}\n", ["agent/Poll.cpp:2"]),
    ("agent/Socket.cpp", "int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);\n", ["agent/Socket.cpp:1"]),
    ("agent/Proc.cpp", 'const char* p = "/proc/self/stat";\n', ["agent/Proc.cpp:1"]),
    # What a comment says is not code; a member of our own of the same name is not the call.
    ("agent/Comment.cpp", "// gettid() and /proc/ are Linux's\n/* pipe2(x)\n   accept4(y) */\nint z;\n", []),
    ("agent/Member.cpp", "int f(Obj& o) { return o.syscall(1) + p->gettid(); }\n", []),
    # The stand-ins and what only builds and tests here may use Linux.
    ("platform/thread/Thread.cpp", "int id() { return ::gettid(); }\n", []),
    ("tests/legacy/SocketTest.cpp", "int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);\n", []),
    ("bench/Bench.cpp", "#include <sys/syscall.h>\n", []),
]


def run_check(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout


def main():
    failures = []
    for name, text, expected in CASES:
        with tempfile.TemporaryDirectory(prefix="norvs-macos-check.") as root:
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path))
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
            code, output = run_check(root)
            named = [line.split(": ", 1)[0] for line in output.splitlines()
                     if ": " in line and not line.startswith("check_macos_code")]
            want_code = 1 if expected else 0
            if code != want_code or named != expected:
                failures.append(f"{name}: exit {code} (want {want_code}), named {named} (want {expected})\n{output}")
    for failure in failures:
        print("FAILED " + failure)
    passed = len(CASES) - len(failures)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
