/*
 * Turns the paths that the build passes in as macros into strings. The functions that take a
 * relative path join it to their folder with one slash, and the others return the macro's text
 * unchanged. Nothing here looks at the disk, so a missing fixture shows up only when a test opens
 * it. There is no shared state, and the calls can come in any order.
 */
#include "support/TestPaths.h"

namespace test_support {

std::string dataPath(std::string_view relative) {
    // The slash is joined to the macro by the compiler, which works only while the macro is a
    // string literal.
    std::string path = NORVS_TEST_DATA_DIR "/";
    path += relative;
    return path;
}

std::string sourcePath(std::string_view relative) {
    std::string path = NORVS_SOURCE_DIR "/";
    path += relative;
    return path;
}

std::string machoFixturesDir() {
    return NORVS_MACHO_FIXTURES_DIR;
}

std::string certificateFixturesDir() {
    return NORVS_CERTIFICATE_FIXTURES_DIR;
}

std::string cryptoFixturesDir() {
    return NORVS_CRYPTO_FIXTURES_DIR;
}

std::string pgpFixturesDir() {
    return NORVS_PGP_FIXTURES_DIR;
}

std::string signedContainerFixturesDir() {
    return NORVS_SIGNED_CONTAINER_FIXTURES_DIR;
}

std::string updateRepositoryFixturesDir() {
    return NORVS_UPDATE_REPOSITORY_DIR;
}

std::string tlsFixturesDir() {
    return NORVS_TLS_FIXTURES_DIR;
}

std::string codeSigningFixturesDir() {
    return NORVS_CODESIGN_FIXTURES_DIR;
}

std::string codeFixturesDir() {
    return NORVS_CODE_FIXTURES_DIR;
}

std::string mariaDbBootstrapDir() {
    return NORVS_MARIADB_BOOTSTRAP_DIR;
}

std::string mariaDbSchemaTemplateDir() {
    return NORVS_MARIADB_SCHEMA_DIR;
}

std::string serverBulkFixturesDir() {
    return NORVS_SERVER_BULK_FIXTURES_DIR;
}

std::string wardhookLibrary() {
    return NORVS_WARDHOOK_LIBRARY;
}

std::string fakeHipsLibrary() {
    return NORVS_FAKE_HIPS_LIBRARY;
}

std::string fakeHipsPartialLibrary() {
    return NORVS_FAKE_HIPS_PARTIAL_LIBRARY;
}

std::string agentExecutable() {
    return NORVS_HVA_EXE;
}

std::string ecsPythonDir() {
    return NORVS_ECS_PYTHON_DIR;
}

std::string ipcPythonDir() {
    return NORVS_IPC_PYTHON_DIR;
}

std::string supportPath(std::string_view relative) {
    // The view is copied into a std::string because operator+ does not join a string and a
    // string_view in C++17 or C++20.
    return std::string(NORVS_TEST_SUPPORT_DIR) + "/" + std::string(relative);
}

std::string protocExecutable() {
    return NORVS_PROTOC;
}

std::string protoRoot() {
    return NORVS_PROTO_ROOT;
}

std::string protoInclude() {
    return NORVS_PROTO_INCLUDE;
}

}  // namespace test_support
