// The sensitive-file table and the registry key encoding, over tables of paths.

#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/acquisition/SensitiveFiles.h"

namespace {

struct SensitiveRow {
    std::uint32_t id;
    const wchar_t* remainder;
    bool sensitive;
};

TEST(SensitiveFiles, RowsMatchExactlyOrByPrefixAndFileName) {
    const SensitiveRow rows[] = {
        {64, L"/etc/hosts", true},
        {64, L"/etc/hosts/", true},  // one trailing separator is ignored
        {64, L"/etc/hostsx", false},
        {0, L"/etc/passwd", true},  // root ids compare as plain paths
        {256, L"/etc/sudoers", true},
        {64, L"Safari/History.db", false},  // a known folder's row fits no root path
        {64, L"/System/Volumes/Data/.Spotlight-V100/Store-V2/VolumeConfiguration.plist", true},
        {71, L".ssh/known_hosts", true},
        {71, L".sshx", false},
        {71, L"Documents/a.txt", false},
        {71, L".awsconfig", true},  // a prefix needs no separator after it
        {64, L"/dev/bpf3", true},
        {64, L"/dev/null", false},
        {92, L"T/RMAdminStore-Local.sqlite", true},
        {92, L"T/other.sqlite", false},
        {75, L"login.keychain-db", true},
        {98, L"", true},
        {96, L"Safari/History.db", true},
        {97, L"Google/Chrome/Default/Cookies", true},
        {99, L".GlobalPreferences.plist", true},
        {88, L"CoreServices/SystemVersion.plist", true},
        {88, L"CoreServices/Other.plist", false},
    };
    for (const SensitiveRow& row : rows) {
        EXPECT_EQ(isSensitiveFile(Path(row.id, row.remainder)), row.sensitive)
            << row.id << " "
            << std::string(row.remainder, row.remainder + std::wcslen(row.remainder));
    }
}

TEST(SensitiveFiles, APathUnderAFolderWithoutRowsIsNotSensitive) {
    // The row texts under folders that hold none of them (the temporary folder, the
    // applications, ids past the known folders), and a row folder's own rows beside them.
    const SensitiveRow rows[] = {
        {91, L"/etc/hosts", false},       {91, L"hosts", false},
        {65, L".ssh/known_hosts", false}, {100, L"Safari/History.db", false},
        {200, L"/etc/hosts", false},      {200, L"", false},
        {96, L"Safari/History.db", true}, {72, L"Logs/CrashReporter/a.crash", true},
    };
    for (const SensitiveRow& row : rows) {
        EXPECT_EQ(isSensitiveFile(Path(row.id, row.remainder)), row.sensitive)
            << row.id << " "
            << std::string(row.remainder, row.remainder + std::wcslen(row.remainder));
    }
}

struct RegistryRow {
    const char16_t* key;
    std::uint32_t id;
    const wchar_t* remainder;
};

TEST(RegistryKeyPath, HivesMapOntoTheirKnownPathIds) {
    const RegistryRow rows[] = {
        {u"HKEY_LOCAL_MACHINE\\Software\\Foo", 11, L"software\\foo"},
        {u"HKEY_LOCAL_MACHINEX\\Foo", 11, L"x\\foo"},  // no separator needed after the hive
        {u"HKEY_USERS\\S-1-5-21-1-2-3-1001\\Software\\Foo", 10, L"software\\foo"},
        {u"HKEY_USERS\\.DEFAULT\\Control Panel", 10, L"control panel"},
        {u"HKEY_USERS\\S-1-5-21-1-2-3-1001", 10, L""},
        {u"HKEY_USERS", 0, L"hkey_users"},
        {u"\\REGISTRY\\MACHINE\\SOFTWARE", 0, L"\\registry\\machine\\software"},
    };
    for (const RegistryRow& row : rows) {
        CRawPacket packet;
        packet.AddAttributeString(hv::ATT_PROCESS_REGISTRY_KEY1, row.key);
        const CRawPacket attached(packet.GetData(), packet.GetLength());
        const Path path = registryKeyPath(RawPacketReader(attached));
        EXPECT_EQ(path.knownPathId(), row.id);
        EXPECT_EQ(path.remainderW(), row.remainder);
    }
    CRawPacket empty;
    EXPECT_THROW(registryKeyPath(RawPacketReader(empty)), MissingRawPacketProperties);
}

}  // namespace
