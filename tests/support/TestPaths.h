#pragma once
// Where the build put what the tests read. This is the one place the tests learn absolute
// paths of the source and build folders: everything else compiles to the same text in any
// clone, so that a compiler cache shared by two clones serves both.

#include <string>
#include <string_view>

namespace test_support {

// <source>/tests/data/<relative>.
std::string dataPath(std::string_view relative);

// <source>/<relative>: a file that ships with the program, such as the statement file.
std::string sourcePath(std::string_view relative);

// The Mach-O files that tests/data/macho/make_fixtures.sh made at build time. Read only:
// a test that changes fixtures makes its own.
std::string machoFixturesDir();

// The certificates and bundles that tests/data/certificates/make_fixtures.sh made at build time,
// with openssl's own texts about them. Read only.
std::string certificateFixturesDir();

// The big-number table, RSA keys, digests and signatures that tests/data/crypto/make_fixtures.sh
// made at build time. Read only.
std::string cryptoFixturesDir();

// The OpenPGP certificates and signed streams that tests/data/crypto/make_pgp_fixtures.sh made
// at build time, with gpg's own listings of them. Read only.
std::string pgpFixturesDir();

// The update files that tests/data/legacy/make_signed_containers.sh made and signed at build
// time: "src/" the contents, "pgp/" the signed files and test keys. Read only.
std::string signedContainerFixturesDir();

// The update repository that tests/data/update/make_repository.py made at build time:
// "repository/" to serve, "notice.bin" the decoded embedded data. Read only.
std::string updateRepositoryFixturesDir();

// The server certificates that tests/data/tls/make_fixtures.sh made at build time. Read only.
std::string tlsFixturesDir();

// The code-signing anchor, signers and detached signatures that
// tests/data/codesign/make_fixtures.sh made at build time. Read only.
std::string codeSigningFixturesDir();

// The machine code that tests/data/legacy/make_code_fixtures.sh made at build time: a bare
// function and a shared library. Read only.
std::string codeFixturesDir();

// The data folder of a fresh MariaDB that tests/data/mariadb/make_bootstrap.sh made at build
// time ("data"), or the file "missing" saying why there is none. Read only: a server runs on a
// copy.
std::string mariaDbBootstrapDir();

// The same server's data folder with the project's schema loaded into one database, made by
// tests/data/mariadb/make_schema_template.sh at build time ("data", and "schema.sql", the schema
// files it was made from), or the file "missing" saying why there is none. Read only.
std::string mariaDbSchemaTemplateDir();

// The SQL Server bulk data files that tests/data/server/make_bulk_vectors.py made at build time,
// one "<case>.bin" per case. Read only.
std::string serverBulkFixturesDir();

// The python classes that protoc made from the ECS schema files at build time. Read only.
std::string ecsPythonDir();

// Python classes of the IPC messages (protoc --python_out of ipc/).
std::string ipcPythonDir();
// A file of tests/support, such as the stand-in endpoint peer.
std::string supportPath(std::string_view relative);

// The built event-collection library and agent executable.
std::string wardhookLibrary();
// Stand-ins for the event-collection library (tests/data/hips/FakeHips.h): complete, and
// lacking one function.
std::string fakeHipsLibrary();
std::string fakeHipsPartialLibrary();
std::string agentExecutable();

// protoc and the import roots for the schema of the event log.
std::string protocExecutable();
std::string protoRoot();
std::string protoInclude();

}  // namespace test_support
