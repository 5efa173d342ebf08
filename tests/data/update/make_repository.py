#!/usr/bin/python3
"""Writes the update repository that the download tests serve over the loopback server,
written from the formats, not from the engine's code:

    make_repository.py <folder> <pgp fixtures folder>

<folder>/repository/v1/upd.ver          a version file as ini text: module sections and the
                                        embedded-data section "DATA_NOTICE" (base64 text in
                                        "data0000", "data0001", ... of 60 characters each)
<folder>/repository/v1/modules/*.nup    update files: an "[update_info]" ini header, the data
                                        marker ("[update_data]" CR LF 0x1A 0x00) and the
                                        payload, whose length and zlib.crc32 the header states
<folder>/repository/v1/update.ver.signed  the signer's tag-15 certificate (signer-rsa.cert of
                                        the OpenPGP fixtures) followed by upd.ver signed by the
                                        RSA test signer (gpg --compress-algo none --sign)
<folder>/notice.bin                     what "DATA_NOTICE" decodes to
"""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_MARKER = b"[update_data]\r\n\x1a\x00"


def update_file(name, category, build, payload):
    head = (b"[update_info]\r\nname=%s\r\ncategory=%s\r\ntype=%s\r\nplatform=x64\r\nbuild=%d\r\n"
            b"filesize=%d\r\ncrc=%d\r\n" % (name, category, name, build, len(payload),
                                            zlib.crc32(payload)))
    return head + DATA_MARKER + payload


def main():
    out, pgp = sys.argv[1], sys.argv[2]
    v1 = os.path.join(out, "repository", "v1")
    os.makedirs(os.path.join(v1, "modules"), exist_ok=True)

    # Payloads that differ at every offset, large enough to break off in several places.
    modules = {
        "alpha": (b"engine", 4100, bytes((i * 31 + i // 256) & 0xFF for i in range(60000))),
        "beta": (b"component", 12, bytes((i * 7 + 3) & 0xFF for i in range(9000))),
    }
    sections = []
    for name, (category, build, payload) in modules.items():
        with open(os.path.join(v1, "modules", name + ".nup"), "wb") as f:
            f.write(update_file(name.encode(), category, build, payload))
        sections.append("[%s]\r\ncategory=%s\r\ntype=%s\r\nplatform=x64\r\nbuild=%d\r\n"
                        "file=/v1/modules/%s.nup\r\nsize=%d\r\n"
                        % (name.upper(), category.decode(), name, build, name,
                           len(payload) + 200))

    notice = bytes(range(256)) * 3 + b"embedded notice\n"
    text = base64.b64encode(notice).decode()
    lines = ["data%04d=%s\r\n" % (i // 60, text[i:i + 60]) for i in range(0, len(text), 60)]
    sections.append("[DATA_NOTICE]\r\n" + "".join(lines))
    version = ("\r\n".join(sections)).encode()
    with open(os.path.join(v1, "upd.ver"), "wb") as f:
        f.write(version)
    with open(os.path.join(out, "notice.bin"), "wb") as f:
        f.write(notice)

    home = tempfile.mkdtemp()
    try:
        gpg = ["gpg", "--homedir", home, "--batch", "--quiet", "--yes", "--no-tty",
               "--trust-model", "always"]
        subprocess.run(gpg + ["--import", os.path.join(HERE, "../crypto/pgp/signer-rsa.asc")],
                       check=True, stderr=subprocess.DEVNULL)
        # From the file, not a pipe: gpg then writes the literal data with its length.
        output = os.path.join(home, "upd.ver.gpg")
        subprocess.run(gpg + ["-u", "rsa-signer@test.invalid", "--compress-algo", "none",
                              "--digest-algo", "SHA256", "--sign", "-o", output,
                              os.path.join(v1, "upd.ver")], check=True)
        with open(output, "rb") as f:
            signed = f.read()
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"],
                       stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(home, ignore_errors=True)
    with open(os.path.join(pgp, "signer-rsa.cert"), "rb") as f:
        certificate = f.read()
    with open(os.path.join(v1, "update.ver.signed"), "wb") as f:
        f.write(certificate + signed)


if __name__ == "__main__":
    main()
