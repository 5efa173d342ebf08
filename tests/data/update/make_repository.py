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

Version files of the retrieval tests, each "update.ver.signed" signed the same way; servers
and redirections are relative, so the files serve on any port:

<folder>/repository/groups/             a group list "Other" of /g1/, /g2/ and /g3/ (weights 2, 1, 3)
<folder>/repository/g1/ g2/ g3/         the same file, served from inside the group
<folder>/repository/autover/            "VER" "auto" over a group of /a1/, /a2/ and /a3/ (none served)
<folder>/repository/redirect/           "VER" naming /target/, whose plain update.ver names
                                        /elsewhere/ in its own "VER"
<folder>/repository/dllonly/ lbonly/    sections of category "dll" alone, then with a section "LB"
<folder>/repository/badsig/             a signed file with one byte of its literal data changed
<folder>/repository/plain/              a plain update.ver only, with a group list and a "VER"
<folder>/repository/refs/sub.ver        a further version file that list entries point to
<folder>/repository/dll/update.ver      the "dllonly" file in plain, below the suffix of its kind

Update files of the install tests, signed like the version files (certificate, then gpg's
stream). Their payloads are the trivial containers and patches of the tests' fake module
loader: a container is the text "FAKECONTAINER name=.. build=.. number=.. platform=1
version=..", a patch "FAKEPATCH " followed by the container it makes.

<folder>/repository/install/<module>-<base>-<build>.nup  (types "alpha64", "beta64", "loader64")
                                        alpha full 100, steps 100->101, 101->102 and 999->102
                                        (a step off the chain), full 102; beta full 7 and step
                                        7->8; loader64 full 5; the reverse step 102->101
<folder>/repository/install/alpha-0-100-dsa.nup  alpha's full file signed by another signer
<folder>/repository/install/upd.ver     the version file of a whole install run over them
<folder>/repository/reverse/update.ver  the same sections, their files in /install/, and the
                                        reverse step REVERSE_ALPHA_101 (alpha-102-101: 101
                                        made from 102) for the run's "base_nonnups"
<folder>/repository/localinstall/<module>-0-<build>.nup  full files of a folder install whose
                                        headers name their group: alpha 100 and 102 of "Core",
                                        beta 8 of "Other"
<folder>/repository/tofolder/update.ver  a version file offering alpha 102 and beta 8 of the
                                        folder install's files, for a download into a folder

Update files that a check refuses, each alpha's full file 0-100 of the install tests but for
one fault, in <folder>/repository/refused/ (the wrong signer's user ID is alpha-0-100-dsa.nup
above):

signature.nup    the last byte of its RSA signature changed
digest.nup       one byte of its payload changed after signing; digest.json holds the hash's
                 name and the left 16 bits of the digest the signature signs and of the one
                 over the changed payload, computed here from RFC 4880 (5.2.4)
header.nup       signed without its "[update_data]" marker
short.nup        signed with a header that names 100 bytes more than its payload has
crc.nup          signed with a header whose "crc" is one more than its payload's CRC-32
uncertified.nup  signed by the RSA signer, led by that signer's certificate as gpg exports
                 the key before the certifier certified it
anchor.nup       signed by the certifier itself (pgp_forge.py certifier), led by the
                 certifier's own certificate

The package repository of the application update, below <folder>/repository/app/:

com/norv/test/agent/metadata3           the product's metadata JSON (led by EF BB BF), signed
                                        like the version files
com/norv/test/badmeta/metadata3         the same with one byte of its literal data changed
com/norv/test/component/metadata3       an installed component's metadata, signed alike
com/norv/test/docs/metadata3            the agreement packages' metadata, signed alike
<folder>/app-metadata.json              the product's metadata JSON as signed, without EF BB BF
com/norv/test/agent/eula/manifest.erm   a plain document manifest led by EF BB BF
com/norv/test/agent/pkg/agent-2.0.pkg   a package; its SHA-1 is for the tests to take by sha1sum

The product of the check and download tests, com/norv/test/install/ (metadata signed alike):
at 2.4.0.0 an installer with a licence collection and a changelog (severity 0), its twin and a
level-1 update (severity 5); at 2.5.0.0 an installer whose hash does not match its file; the
support policies of 2.4 and 9. Its installers are the package above, under pkg/.
com/norv/test/install/eula/manifest.erm the installer's document manifest (an array)
com/norv/test/part/metadata3            an installed component whose update (1.4.0.0) is real
com/norv/test/part/pkg/part-1.4.pkg     that update's file
com/norv/test/docs/eula/<v>/manifest.erm  the agreement packages' document manifests (objects)
                                        for 2.1.9 and 3.0.0, with the documents they name
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
# The OpenPGP fixtures' packet reader, without leaving its compiled form in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "../crypto"))
import pgp_forge  # noqa: E402
DATA_MARKER = b"[update_data]\r\n\x1a\x00"


def update_file(name, category, build, payload):
    head = (b"[update_info]\r\nname=%s\r\ncategory=%s\r\ntype=%s\r\nplatform=x64\r\nbuild=%d\r\n"
            b"filesize=%d\r\ncrc=%d\r\n" % (name, category, name, build, len(payload),
                                            zlib.crc32(payload)))
    return head + DATA_MARKER + payload


ENGINE_SECTION = ("[GAMMA]\r\ncategory=engine\r\ntype=gamma\r\nplatform=x64\r\nbuild=7\r\n"
                  "file=/v1/modules/alpha.nup\r\n")
GROUP_LIST = "[HOSTS]\r\nOther=2@/g1/, /g2/; 3@/g3/\r\n"


def retrieval_files():
    """The signed version files of the retrieval tests, by folder."""
    files = {
        "groups": ENGINE_SECTION + GROUP_LIST,
        "autover": ENGINE_SECTION + "[VER]\r\nver=auto\r\n"
                   "[HOSTS]\r\nOther=/a1/,2@/a2/,3@/a3/\r\n",
        "redirect": ENGINE_SECTION + "[VER]\r\nver=/target/\r\n",
        "dllonly": "[LIBRARY]\r\ncategory=dll\r\ntype=library\r\nplatform=x64\r\nbuild=3\r\n",
        "badsig": ENGINE_SECTION,
    }
    files["lbonly"] = files["dllonly"] + "[LB]\r\n"
    for member in ("g1", "g2", "g3"):
        files[member] = files["groups"]
    return files


def plain_files(install_sizes):
    """Plain version files, by path below the repository folder."""
    return {
        "target/update.ver": ENGINE_SECTION.replace("build=7", "build=8")
        + "[VER]\r\nver=/elsewhere/\r\n",
        "plain/update.ver": ENGINE_SECTION + GROUP_LIST + "[VER]\r\nver=/target/\r\n",
        "dll/update.ver": retrieval_files()["dllonly"],
        # The install run's version file as a fixed server offers it, for whole engine runs.
        "install/update.ver": install_version_file(install_sizes),
        "reverse/update.ver": reverse_version_file(install_sizes),
        "refs/sub.ver": "[GAMMA]\r\ncategory=engine\r\ntype=gamma\r\nplatform=x64\r\n"
                        "build=9\r\nfile=modules/gamma.nup\r\n"
                        "[CONTINUOUS_GAMMA]\r\ncategory=engine\r\ntype=gamma\r\n"
                        "platform=x64\r\nbuild=10\r\nfile=/abs/gamma10.nup\r\n",
    }


def install_update_file(kind, level, base, build, payload, group=None):
    name = "em%03d_64.dat" % {"alpha": 1, "beta": 2, "loader64": 0}[kind]
    module_type = kind if kind.endswith("64") else kind + "64"
    head = ("[update_info]\r\nname=%s\r\ncategory=engine\r\ntype=%s\r\nplatform=x64\r\n"
            "level=%d\r\nbuild=%d\r\nbase=%d\r\nfilename=%s\r\nfilesize=%d\r\ncrc=%d\r\n"
            % (kind.upper(), module_type, level, build, base, name, len(payload), zlib.crc32(payload)))
    if group is not None:
        head += "group=%s\r\n" % group
    return head.encode() + DATA_MARKER + payload


PGP_HASHES = {2: ("SHA-1", hashlib.sha1), 8: ("SHA-256", hashlib.sha256),
              10: ("SHA-512", hashlib.sha512)}


def signed_digest_prefixes(stream):
    """The hash's name and the left 16 bits of the digest a version-4 document signature
    signs and of the one over the literal data as it stands (RFC 4880 5.2.4, 5.9)."""
    packets = list(pgp_forge.packets(stream))
    literal = next(body for tag, body in packets if tag == 11)
    data = literal[2 + literal[1] + 4:]
    signature = next(body for tag, body in packets if tag == 2)
    hashed_length = int.from_bytes(signature[4:6], "big")
    hashed = signature[:6 + hashed_length]
    unhashed_length = int.from_bytes(signature[6 + hashed_length:8 + hashed_length], "big")
    signed = signature[8 + hashed_length + unhashed_length:10 + hashed_length + unhashed_length]
    name, algorithm = PGP_HASHES[signature[3]]
    digest = algorithm(data + hashed + b"\x04\xff" + len(hashed).to_bytes(4, "big")).digest()
    return {"hash": name, "signed": signed.hex().upper(), "computed": digest[:2].hex().upper()}


def refused_files(content):
    """The contents to sign for the refused fixtures whose fault lies in what is signed."""
    head, payload = content.split(DATA_MARKER)
    crc = b"crc=%d\r\n" % zlib.crc32(payload)
    size = b"filesize=%d\r\n" % len(payload)
    assert size in head and crc in head
    return {
        "header": head + payload,
        "short": head.replace(size, b"filesize=%d\r\n" % (len(payload) + 100)) + DATA_MARKER
        + payload,
        "crc": head.replace(crc, b"crc=%d\r\n" % ((zlib.crc32(payload) + 1) & 0xFFFFFFFF))
        + DATA_MARKER + payload,
    }


def fake_container(kind, build):
    module = kind[:-2] if kind.endswith("64") else kind
    return ("FAKECONTAINER name=%s build=%d number=%d platform=1 version=1.0.0.%d"
            % (module, build, {"alpha": 1, "beta": 2, "loader": 0}[module], build)).encode()


# The version file of the install run: alpha from its full file through two steps to 102,
# beta through one step to 8; addresses relative to the folder it is served from, sizes those
# of the files served (a file of another size is not the file the version file describes).
def install_version_file(sizes):
    return "".join(
        "[%s]\r\ncategory=engine\r\ntype=%s\r\nplatform=x64\r\ngroup=Core\r\nlevel=%d\r\n"
        "base=%d\r\nbuild=%d\r\nfile=%s.nup\r\nsize=%d\r\n"
        % (section, module_type, level, base, build, name, sizes[name])
        for section, module_type, level, base, build, name in (
            ("ALPHA", "alpha64", 0, 0, 100, "alpha-0-100"),
            ("ALPHA_101", "alpha64", 1, 100, 101, "alpha-100-101"),
            ("ALPHA_102", "alpha64", 2, 101, 102, "alpha-101-102"),
            ("BETA", "beta64", 0, 0, 7, "beta-0-7"),
            ("BETA_8", "beta64", 1, 7, 8, "beta-7-8")))


# The version file of a run that also keeps the way back: the install run's sections with
# their files in /install/, and a reverse step that makes alpha 101 from an installed 102.
def reverse_version_file(sizes):
    return install_version_file(sizes).replace("file=", "file=/install/") + (
        "[REVERSE_ALPHA_101]\r\ncategory=engine\r\ntype=alpha64\r\nplatform=x64\r\n"
        "group=Core\r\nlevel=1\r\nbase=102\r\nbuild=101\r\nfile=/install/alpha-102-101.nup\r\n"
        "size=%d\r\n" % sizes["alpha-102-101"])


# The version file of a download into a folder: the folder install's newest alpha (of "Core")
# and its beta (of "Other"), at their places on the server, with the sizes of the files served
# (a file held already counts as that file only at the same size).
def to_folder_version_file(sizes):
    return "".join(
        "[%s]\r\ncategory=engine\r\ntype=%s\r\nplatform=x64\r\ngroup=%s\r\nlevel=0\r\n"
        "base=0\r\nbuild=%d\r\nfile=/localinstall/%s.nup\r\nsize=%d\r\n"
        % (section, module_type, group, build, name, sizes[name])
        for section, module_type, group, build, name in (
            ("ALPHA", "alpha64", "Core", 102, "alpha-0-102"),
            ("BETA", "beta64", "Other", 8, "beta-0-8")))


def install_files():
    """The contents of the install tests' update files, by name."""
    files = {}
    for kind, level, base, build in (("alpha", 0, 0, 100), ("alpha", 1, 100, 101),
                                     ("alpha", 2, 101, 102), ("alpha", 2, 999, 102),
                                     ("alpha", 1, 102, 101),
                                     ("alpha", 0, 0, 102), ("beta", 0, 0, 7), ("beta", 1, 7, 8),
                                     ("loader64", 0, 0, 5)):
        payload = fake_container(kind, build)
        if level > 0:
            payload = b"FAKEPATCH " + payload
        files["%s-%d-%d" % (kind, base, build)] = install_update_file(kind, level, base, build,
                                                                      payload)
    return files


def local_install_files():
    """Full update files of a folder install, with the group each belongs to: two of alpha
    (the newer one wins), beta of a group the tests do not follow."""
    return {"%s-0-%d" % (kind, build): install_update_file(kind, 0, 0, build,
                                                           fake_container(kind, build), group)
            for kind, build, group in (("alpha", 100, "Core"), ("alpha", 102, "Core"),
                                       ("beta", 8, "Other"))}


def app(version, fmt, **more):
    major, minor, patch, build = (int(n) for n in version.split("."))
    record = {"id": "com.norv.test.agent", "path": "pkg/agent-%s.pkg" % version,
              "version": version, "version_id": (major << 48) | (minor << 32) | (patch << 16) | build,
              "hash": "00", "format": fmt, "size": 20000}
    record.update(more)
    return {"application": record}


def files(*names):
    return [{"reference": name[0], "severity": name[1]} if isinstance(name, tuple)
            else {"reference": name} for name in names]


# The product's metadata: the first evaluation (no base) yields "info", or "linux_app" too on
# "other_linux"; with a base, the updates of both levels, one without a level, two installers
# of the same version and one older than the product (2.0.0.0) but newer than the engine.
APP_METADATA_DOC = {
    "manifest": {"version": 3},
    "root": {"decision_tree": {"revision": 1, "switch": {
        "var": "os.type",
        "cases": [
            {"eq": "other_linux", "file": files("linux_app")},
            {"switch": {"var": "base",
                        "cases": [{"ge": 0, "file": files(("upd_l1", 2), "upd_l0", "upd_nolevel",
                                                          ("inst_a", 1), ("inst_b", 1),
                                                          "old_inst")}],
                        "else": {"file": files("info")}}},
        ]}}},
    "info": app("1.0.0.0", 10),
    "linux_app": app("3.0.0.0", 10),
    "upd_l1": app("2.1.0.0", 9, update={"level": 1}),
    "upd_l0": app("2.2.0.0", 9, update={"level": 0}),
    "upd_nolevel": app("2.5.0.0", 9, update={}),
    "inst_a": app("2.3.0.0", 10, hash="A"),
    "inst_b": app("2.3.0.0", 10, hash="B"),
    "old_inst": app("1.5.0.0", 10),
    "support_policies": [{"major_version": 2, "minor_version": 0}],
}
# An installed component's product: the newest of format 8 above its base is "comp_newer".
COMPONENT_METADATA_DOC = {
    "root": {"decision_tree": {"switch": {"var": "base", "cases": [
        {"ge": 0, "file": files("comp_old", "comp_new", "comp_newer", "comp_other")}]}}},
    "comp_old": app("1.0.0.0", 8),
    "comp_new": app("1.2.0.0", 8),
    "comp_newer": app("1.3.0.0", 8),
    "comp_other": app("1.9.0.0", 7),
}
# The agreement packages: three "eula" versions and one of another kind.
def agreement(version, tags):
    major, minor, patch = (int(n) for n in version.split("."))
    return {"application": {"id": "com.norv.test.docs", "path": "eula/%s/" % version,
                            "version": version, "version_id": (major << 48) | (minor << 32) | patch,
                            "hash": "agreement-" + version, "format": 322, "tags": tags}}


DOCS_METADATA_DOC = {
    "root": {"decision_tree": {"switch": {"var": "base", "cases": [
        {"ge": 0, "file": files("eula_217", "eula_219", "eula_219b", "eula_300", "terms_900")}]}}},
    "eula_217": agreement("2.1.7", ["eula"]),
    "eula_219": agreement("2.1.9", ["eula", "privacy"]),
    "eula_219b": agreement("2.1.9", ["eula"]),
    "eula_300": agreement("3.0.0", ["eula"]),
    "terms_900": agreement("9.0.0", ["terms"]),
}
# The package bytes every installer of the tests is; a component update of its own.
AGENT_PACKAGE = bytes((i * 13 + 5) & 0xFF for i in range(20000))
PART_PACKAGE = bytes((i * 17 + 1) & 0xFF for i in range(7000))


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def install_app(version, fmt, **more):
    record = app(version, fmt, **more)["application"]
    record["id"] = "com.norv.test.install"
    record.setdefault("path", "pkg/agent-2.0.pkg")
    return {"application": record}


INSTALL_METADATA_DOC = {
    "root": {"decision_tree": {"switch": {"var": "base", "cases": [
        {"ge": 0, "file": files(("inst_pkg", 0), ("inst_upd", 5), ("inst_twin", 5),
                                ("inst_bad", 2))}],
        "else": {"file": files("inst_pkg")}}}},
    "inst_pkg": install_app("2.4.0.0", 10, path="pkg/agent-2.0.pkg", hash=sha1(AGENT_PACKAGE),
                            changelog="inst_changes", eula="inst_eula"),
    "inst_changes": {"document": {"path": "changes.html"}},
    "inst_eula": {"collection": {"id": "com.norv.test.install", "path": "eula/", "format": 322,
                                 "hash": "install-eula-3", "version": "3.0.0", "tags": ["eula"]}},
    "inst_twin": install_app("2.4.0.0", 10, path="pkg/agent-2.0.pkg", hash=sha1(AGENT_PACKAGE)),
    "inst_upd": install_app("2.4.0.0", 9, update={"level": 1}),
    "inst_bad": install_app("2.5.0.0", 10, path="pkg/agent-2.0.pkg",
                            hash=sha1(AGENT_PACKAGE + b"x")),
    "support_policies": [
        {"major_version": 2, "minor_version": 4,
         "norv_support": {"limited_support_start_date": "2028-01-01"}},
        {"major_version": 9,
         "norv_support": {"full_support_start_date": "2030-01-01",
                          "end_of_support_end_date": "2035-12-31",
                          "eligible_for_extended_support": True, "policy_category_id": 3}}],
}
PART_METADATA_DOC = {
    "root": {"decision_tree": {"switch": {"var": "base", "cases": [
        {"ge": 0, "file": files("part_new")}]}}},
    "part_new": {"application": {"id": "com.norv.test.part", "path": "pkg/part-1.4.pkg",
                                 "version": "1.4.0.0", "version_id": (1 << 48) | (4 << 32),
                                 "hash": sha1(PART_PACKAGE), "format": 8, "size": 7000}},
}


def document(kind, fmt, languages, path, digest, effective=""):
    return {"document": {"type": kind, "format": fmt, "language": languages, "path": path,
                         "hash": digest, "effective_date": effective}}


# The installer's licence: the first English one of format 136 or 129 is "en.html"; one with
# an empty path and one without a hash follow.
INSTALL_DOCUMENTS = [
    document(15, 136, ["de_DE"], "de.html", "d-de", "2026-01-01"),
    document(15, 136, ["en", "en_US"], "en.html", "d-en", "2026-02-01"),
    document(15, 200, ["en_US"], "other.html", "d-other"),
    document(15, 129, ["en_US"], "en2.html", "d-en2", "2026-03-01"),
    document(15, 136, ["en_US"], "", "d-nopath"),
    document(15, 136, ["en_US"], "nohash.html", ""),
]
# The agreement packages' documents: a type other than 15 is never downloaded.
AGREEMENT_DOCUMENTS = {
    "2.1.9": {"skip": document(14, 136, ["en_US"], "skip.html", "h-skip"),
              "de": document(15, 136, ["de_DE"], "eula-de.html", "h219de"),
              "eula": document(15, 136, ["en_US"], "eula-en.html", "h219en", "2025-05-01"),
              "privacy": document(15, 137, ["en_US"], "privacy-en.html", "")},
    "3.0.0": {"eula": document(15, 136, ["en_US"], "eula-en.html", "h300en", "2026-06-01")},
}
APP_METADATA = json.dumps(APP_METADATA_DOC)
APP_MANIFEST = '{"documents": []}'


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
        content = update_file(name.encode(), category, build, payload)
        with open(os.path.join(v1, "modules", name + ".nup"), "wb") as f:
            f.write(content)
        sections.append("[%s]\r\ncategory=%s\r\ntype=%s\r\nplatform=x64\r\nbuild=%d\r\n"
                        "file=/v1/modules/%s.nup\r\nsize=%d\r\n"
                        % (name.upper(), category.decode(), name, build, name, len(content)))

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
        for key in ("signer-rsa.asc", "signer-dsa2048.asc", "certifier.asc"):
            subprocess.run(gpg + ["--import", os.path.join(HERE, "../crypto/pgp", key)],
                           check=True, stderr=subprocess.DEVNULL)
        # From the file, not a pipe: gpg then writes the literal data with its length.
        output = os.path.join(home, "upd.ver.gpg")
        subprocess.run(gpg + ["-u", "rsa-signer@test.invalid", "--compress-algo", "none",
                              "--digest-algo", "SHA256", "--sign", "-o", output,
                              os.path.join(v1, "upd.ver")], check=True)
        with open(output, "rb") as f:
            signed = f.read()
        extra = {}
        for name, text in retrieval_files().items():
            source = os.path.join(home, name + ".txt")
            with open(source, "wb") as f:
                f.write(text.encode())
            target = os.path.join(home, name + ".gpg")
            subprocess.run(gpg + ["-u", "rsa-signer@test.invalid", "--compress-algo", "none",
                                  "--digest-algo", "SHA256", "--sign", "-o", target, source],
                           check=True)
            with open(target, "rb") as f:
                extra[name] = f.read()
        apps = {}
        for name, text in (("agent", APP_METADATA), ("badmeta", APP_METADATA),
                           ("component", json.dumps(COMPONENT_METADATA_DOC)),
                           ("docs", json.dumps(DOCS_METADATA_DOC)),
                           ("install", json.dumps(INSTALL_METADATA_DOC)),
                           ("part", json.dumps(PART_METADATA_DOC))):
            source = os.path.join(home, name + ".json")
            with open(source, "wb") as f:
                f.write(b"\xef\xbb\xbf" + text.encode())
            target = os.path.join(home, name + ".meta.gpg")
            subprocess.run(gpg + ["-u", "rsa-signer@test.invalid", "--compress-algo", "none",
                                  "--digest-algo", "SHA256", "--sign", "-o", target, source],
                           check=True)
            with open(target, "rb") as f:
                apps[name] = f.read()
        locals_ = {}
        for name, content in local_install_files().items():
            source = os.path.join(home, "local-" + name + ".nup")
            with open(source, "wb") as f:
                f.write(content)
            target = source + ".gpg"
            subprocess.run(gpg + ["-u", "rsa-signer@test.invalid", "--compress-algo", "none",
                                  "--digest-algo", "SHA256", "--sign", "-o", target, source],
                           check=True)
            with open(target, "rb") as f:
                locals_[name] = f.read()
        installs = {}
        for name, content in install_files().items():
            source = os.path.join(home, name + ".nup")
            with open(source, "wb") as f:
                f.write(content)
            for suffix, signer in (("", "rsa-signer@test.invalid"),
                                   ("-dsa", "dsa2048-signer@test.invalid")):
                if suffix and name != "alpha-0-100":
                    continue
                target = os.path.join(home, name + suffix + ".gpg")
                subprocess.run(gpg + ["-u", signer, "--compress-algo", "none", "--digest-algo",
                                      "SHA256", "--sign", "-o", target, source], check=True)
                with open(target, "rb") as f:
                    installs[name + suffix] = (suffix, f.read())
        # The refused fixtures: (signer, content) by name, then signed.
        refusing = {name: ("rsa-signer@test.invalid", content)
                    for name, content in refused_files(install_files()["alpha-0-100"]).items()}
        for name in ("signature", "digest", "uncertified"):
            refusing[name] = ("rsa-signer@test.invalid", install_files()["alpha-0-100"])
        refused = {}
        for name, (signer, content) in refusing.items():
            source = os.path.join(home, "refused-" + name + ".nup")
            with open(source, "wb") as f:
                f.write(content)
            subprocess.run(gpg + ["-u", signer, "--compress-algo", "none", "--digest-algo",
                                  "SHA256", "--sign", "-o", source + ".gpg", source], check=True)
            with open(source + ".gpg", "rb") as f:
                refused[name] = f.read()
        # The certifier may only certify, so gpg signs nothing with it: pgp_forge.py does.
        source = os.path.join(home, "refused-anchor.nup")
        with open(source, "wb") as f:
            f.write(install_files()["alpha-0-100"])
        with open(os.path.join(home, "certifier.sec.gpg"), "wb") as f:
            subprocess.run(gpg + ["--export-secret-keys", "certifier@test.invalid"], check=True,
                           stdout=f)
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "../crypto/pgp_forge.py"),
                        "certifier", os.path.join(home, "certifier.sec.gpg"), source,
                        source + ".gpg"], check=True)
        with open(source + ".gpg", "rb") as f:
            refused["anchor"] = f.read()
        # This home's signer was never certified: its export is the uncertified certificate.
        for key, email in (("uncertified", "rsa-signer@test.invalid"),
                           ("certifier", "certifier@test.invalid")):
            exported = os.path.join(home, key + ".pub.gpg")
            with open(exported, "wb") as f:
                subprocess.run(gpg + ["--export", email], check=True, stdout=f)
            subprocess.run(["/usr/bin/python3", os.path.join(HERE, "../crypto/pgp_signer_packet.py"),
                            exported, os.path.join(home, key + ".cert")], check=True)
        with open(os.path.join(home, "uncertified.cert"), "rb") as f:
            uncertified_certificate = f.read()
        with open(os.path.join(home, "certifier.cert"), "rb") as f:
            certifier_certificate = f.read()
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"],
                       stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(home, ignore_errors=True)
    with open(os.path.join(pgp, "signer-rsa.cert"), "rb") as f:
        certificate = f.read()
    with open(os.path.join(v1, "update.ver.signed"), "wb") as f:
        f.write(certificate + signed)

    with open(os.path.join(pgp, "signer-dsa2048.cert"), "rb") as f:
        dsa_certificate = f.read()
    install = os.path.join(out, "repository", "install")
    os.makedirs(install, exist_ok=True)
    for name, (suffix, data) in installs.items():
        with open(os.path.join(install, name + ".nup"), "wb") as f:
            f.write((dsa_certificate if suffix else certificate) + data)
    install_sizes = {name: len(certificate + data)
                     for name, (suffix, data) in installs.items() if not suffix}
    with open(os.path.join(install, "upd.ver"), "wb") as f:
        f.write(install_version_file(install_sizes).encode())
    refused_folder = os.path.join(out, "repository", "refused")
    os.makedirs(refused_folder, exist_ok=True)
    for name, data in refused.items():
        if name == "signature":
            data = data[:-1] + bytes([data[-1] ^ 0x01])
        elif name == "digest":
            at = data.index(b"FAKECONTAINER")
            data = data[:at] + b"X" + data[at + 1:]
            with open(os.path.join(refused_folder, "digest.json"), "w") as f:
                json.dump(signed_digest_prefixes(data), f)
        lead = {"uncertified": uncertified_certificate,
                "anchor": certifier_certificate}.get(name, certificate)
        with open(os.path.join(refused_folder, name + ".nup"), "wb") as f:
            f.write(lead + data)
    local_install = os.path.join(out, "repository", "localinstall")
    os.makedirs(local_install, exist_ok=True)
    for name, data in locals_.items():
        with open(os.path.join(local_install, name + ".nup"), "wb") as f:
            f.write(certificate + data)
    to_folder = os.path.join(out, "repository", "tofolder")
    os.makedirs(to_folder, exist_ok=True)
    with open(os.path.join(to_folder, "update.ver"), "wb") as f:
        sizes = {name: len(certificate + data) for name, data in locals_.items()}
        f.write(to_folder_version_file(sizes).encode())

    repository = os.path.join(out, "repository")
    for name, data in extra.items():
        if name == "badsig":
            # One byte of the literal data changed: the signature no longer holds.
            at = data.index(b"[GAMMA]")
            data = data[:at] + b"[GAMMB]" + data[at + 7:]
        os.makedirs(os.path.join(repository, name), exist_ok=True)
        with open(os.path.join(repository, name, "update.ver.signed"), "wb") as f:
            f.write(certificate + data)
    product = os.path.join(repository, "app", "com", "norv", "test")
    for name, data in apps.items():
        if name == "badmeta":
            at = data.index(b"support_policies")
            data = data[:at] + b"Support" + data[at + 7:]
        os.makedirs(os.path.join(product, name), exist_ok=True)
        with open(os.path.join(product, name, "metadata3"), "wb") as f:
            f.write(certificate + data)
    with open(os.path.join(out, "app-metadata.json"), "wb") as f:
        f.write(APP_METADATA.encode())
    os.makedirs(os.path.join(product, "agent", "eula"), exist_ok=True)
    with open(os.path.join(product, "agent", "eula", "manifest.erm"), "wb") as f:
        f.write(b"\xef\xbb\xbf" + APP_MANIFEST.encode())
    os.makedirs(os.path.join(product, "agent", "pkg"), exist_ok=True)
    with open(os.path.join(product, "agent", "pkg", "agent-2.0.pkg"), "wb") as f:
        f.write(AGENT_PACKAGE)
    os.makedirs(os.path.join(product, "install", "pkg"), exist_ok=True)
    with open(os.path.join(product, "install", "pkg", "agent-2.0.pkg"), "wb") as f:
        f.write(AGENT_PACKAGE)
    os.makedirs(os.path.join(product, "install", "eula"), exist_ok=True)
    with open(os.path.join(product, "install", "eula", "manifest.erm"), "wb") as f:
        f.write(json.dumps(INSTALL_DOCUMENTS).encode())
    os.makedirs(os.path.join(product, "part", "pkg"), exist_ok=True)
    with open(os.path.join(product, "part", "pkg", "part-1.4.pkg"), "wb") as f:
        f.write(PART_PACKAGE)
    for version, documents in AGREEMENT_DOCUMENTS.items():
        folder = os.path.join(product, "docs", "eula", version)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "manifest.erm"), "wb") as f:
            f.write(b"\xef\xbb\xbf" + json.dumps(documents).encode())
        for name, entry in documents.items():
            with open(os.path.join(folder, entry["document"]["path"]), "wb") as f:
                f.write(("%s %s %s\n" % (name, version, entry["document"]["path"])).encode())
    for folder, text in plain_files(install_sizes).items():
        path = os.path.join(repository, folder)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode())


if __name__ == "__main__":
    main()
