#!/usr/bin/python3
"""The loopback HTTPS server stand-in (tests/data/tls/loopback_https_server.py) keeps its cost
per request constant however much it has recorded: a request must not read the record of
the requests before it, nor list the batches it kept. Checked by the bytes the server's
process reads (/proc/<pid>/io), over plain HTTP on 127.0.0.1; and that the counts the replies
and the batch names rest on stay right when a test removes the record or the folder."""
import http.client
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "../data/tls/loopback_https_server.py")
failures = []


def check(fact, condition):
    if not condition:
        failures.append(fact)


def read_bytes(pid):
    with open("/proc/%d/io" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


def request(port, method="GET", target="/", body=b""):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request(method, target, body=body)
    reply = connection.getresponse().read()
    connection.close()
    return reply


with tempfile.TemporaryDirectory() as work:
    server = subprocess.Popen(["/usr/bin/python3", SERVER, work, work], stdout=subprocess.PIPE,
                              text=True)
    try:
        port = int(server.stdout.readline())
        records = os.path.join(work, "requests.jsonl")
        with open(os.path.join(work, "reply.json"), "w") as f:
            json.dump({"replies": [{"body": "first"}, {"body": "second"}, {"body": "later"}]}, f)
        # Requests an earlier run recorded: 40 MB of them.
        line = json.dumps({"method": "GET", "target": "/" + "x" * 180}) + "\n"
        with open(records, "w") as f:
            f.write(line * 200_000)
        check("the 200,001st request is answered with the last plan",
              request(port) == b"later")
        before = read_bytes(server.pid)
        for _ in range(20):
            request(port)
        read = read_bytes(server.pid) - before
        check("20 more requests read %d bytes, not the record again each time" % read,
              read < 4 << 20)
        with open(records) as f:
            check("every request is recorded", sum(1 for _ in f) == 200_021)

        # A test forgets the requests by removing the record: the replies start again.
        os.remove(records)
        check("the record removed, the first plan again", request(port) == b"first")
        check("then the second", request(port) == b"second")

        # Batch names follow those already in the folder, and start again without it.
        batches = os.path.join(work, "batches")
        os.makedirs(batches)
        for n in (1, 2, 3):
            open(os.path.join(batches, "%06d.pbd" % n), "wb").close()
        request(port, "PUT", "/EVENTS/V2/", b"one")
        request(port, "PUT", "/EVENTS/V2/", b"two")
        with open(os.path.join(batches, "000005.pbd"), "rb") as f:
            check("the second upload is the fifth batch", f.read() == b"two")
        subprocess.run(["rm", "-rf", batches], check=True)
        request(port, "PUT", "/EVENTS/V2/", b"three")
        check("the folder removed, the next upload is the first batch again",
              sorted(os.listdir(batches)) == ["000001.pbd"])
    finally:
        server.kill()
        server.wait()

for failure in failures:
    print("loopback_https_server_test: not so:", failure, file=sys.stderr)
sys.exit(1 if failures else 0)
