// Server-requested file search and upload against the loopback HTTPS peer: found reports as the
// peer receives them, upload bodies unpacked by unzip, files by volume and file id through the
// volume file system's stand-in, and FIFOs that must never hold a thread.

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/control/ControlChecker.h"
#include "ETWMonitorCommon/control/DownloadModuleClient.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"
#include "legacy/ScrambledFile.h"
#include "platform/DiskArbitration/DiskArbitration_control.h"
#include "platform/volfs/volfs_control.h"
#include "support/Eventually.h"
#include "support/FakeEnvironment.h"
#include "support/FifoSupport.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "tests/ETWMonitorCommon/transport/LoopbackHttpsServer.h"

namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgReferee;

const std::string kModuleContent = [] {
    std::string content;
    for (int i = 0; i < 300; ++i) {
        content += "the module the server wants\n";
    }
    return content;
}();
// hashlib's digests of kModuleContent.
constexpr const char* kModuleSha1 = "2a7c0bcc671382f9f29f0c69fc2de0e4729287f2";
constexpr const char* kModuleSha256 =
    "594da1cdddc99743227c9192cc2424c4d5cc58f1a666012d9987323ea82ff718";

constexpr const char* kRequestUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kDownloadVolumeUuid = "11111111-2222-3333-4455-667788990011";
constexpr std::uint32_t kDownloadVid = 0x77665544;  // bytes 8 to 11 of the UUID
constexpr std::int32_t kDownloadDevice = 1 << 24 | 4;

const MachineInfo kDownloadMachine{
    L"PC 1",
    MachineInfo::Uuid(boost::uuids::uuid{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11,
                                          0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}})};
const std::string kMachineSegment = "PC%201:12345678-9abc-def0-1122-334455667788";

// Known paths by id, each a folder of the test; patterns as the provider lists them.
class FolderKnownPaths : public IKnownPathsProvider {
public:
    std::vector<std::wstring> resolve(const Path& path) const override {
        const auto root = roots.find(path.knownPathId());
        if (root == roots.end()) {
            return {};
        }
        return {utils::utf8ToWide((root->second / utils::wideToUtf8(path.remainderW())).string())};
    }
    Path encode(const NormalizedPath&) const override { return {}; }
    void forEach(const std::function<bool(const KnownPathPattern&)>& visit) const override {
        for (const KnownPathPattern& pattern : patterns) {
            if (!visit(pattern)) {
                return;
            }
        }
    }

    std::map<std::uint32_t, fs::path> roots;
    std::vector<KnownPathPattern> patterns;
};

struct SeenRequest {
    std::string method;
    std::string target;
    std::string body;
};

class DownloadModuleClientTest : public transport_test::LoopbackServerSuite {
protected:
    void SetUp() override {
        server_->plan(R"({"cert": "ip-san"})");
        fs::create_directories(files_);
        fs::create_directories(temporary_);
        fs::create_directories(dir_.path() / "app");
        ::setenv("TMPDIR", temporary_.c_str(), 1);
        ON_CALL(machineState_, getMachineInfo()).WillByDefault(Return(kDownloadMachine));
        ON_CALL(endpoint_, getFileIds(_)).WillByDefault(Return(std::vector<FidVid>{}));
        test_support::writeFile(dir_.path() / "main.ini",
                                fmt::format("[Agent]\nServerAddress=127.0.0.1\nServerDataPort={}\n"
                                            "CaStorePath={}/ca\nAppDataDir={}\n",
                                            server_->port(), test_support::tlsFixturesDir(),
                                            (dir_.path() / "app").string()));
        config_ = std::make_unique<ConfigurationManager>(
            &log_, ApplicationKind::Agent, (dir_.path() / "main.ini").string(),
            (dir_.path() / "policy.ini").string(), &environment_);
        client_ =
            std::make_unique<DownloadModuleClient>(&log_, config_.get(), &machineState_, &endpoint_,
                                                   &knownPaths_, [this]() { return now_.load(); });
    }
    void TearDown() override {
        client_.reset();
        ::unsetenv("TMPDIR");
        platform_control::setVolumeFileOpener({});
        platform_control::setDisks(std::nullopt);
    }

    void command(const std::string& name, const std::string& json) {
        const auto root = parseJsonText(json, true);
        client_->handleResponse(name, root->asObject(), nullptr);
    }
    void check(const std::string& members) {
        command("checkForModule", fmt::format(R"({{"uuid": "{}"{}}})", kRequestUuid, members));
    }
    void upload(const std::string& password) {
        command("upload",
                fmt::format(R"({{"uuid": "{}", "password": "{}"}})", kRequestUuid, password));
    }
    static std::string foundTarget(bool found) {
        return fmt::format("/DOWNLOAD/FOUND/{}/{}/{}", kMachineSegment, kRequestUuid,
                           found ? 1 : 0);
    }
    static std::string fileTarget() {
        return fmt::format("/DOWNLOAD/FILE/{}/{}", kMachineSegment, kRequestUuid);
    }

    // Every request the peer received since the last plan; bodies as raw bytes.
    std::vector<SeenRequest> seen() {
        std::vector<SeenRequest> out;
        const auto lines = server_->requests();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const fs::path body = dir_.path() / fmt::format("body{}", i);
            const auto fields = test_support::runPython(
                "import json, sys\nr = json.loads(sys.stdin.readline())\n"
                "open('" +
                    body.string() +
                    "', 'wb').write(r['body'].encode('latin-1'))\n"
                    "print(r['method'])\nprint(r['target'])\n",
                lines[i]);
            EXPECT_EQ(fields.size(), 2u);
            if (fields.size() == 2) {
                out.push_back({fields[0], fields[1], test_support::readFile(body)});
            }
        }
        return out;
    }
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const SeenRequest& request : seen()) {
            out.push_back(request.method + " " + request.target);
        }
        return out;
    }
    // What `unzip -p -P <password>` makes of the body, and the entry names `unzip -Z1` lists.
    std::string unzipped(const std::string& body, const std::string& password,
                         std::string* names = nullptr) {
        const fs::path archive = dir_.path() / "upload.zip";
        const fs::path out = dir_.path() / "unzipped";
        test_support::writeFile(archive, body);
        const std::string command = fmt::format("unzip -p -P '{}' '{}' > '{}' 2>/dev/null",
                                                password, archive.string(), out.string());
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        if (names != nullptr) {
            const fs::path list = dir_.path() / "names";
            std::system(
                fmt::format("unzip -Z1 '{}' > '{}'", archive.string(), list.string()).c_str());
            *names = test_support::readFile(list);
        }
        return test_support::readFile(out);
    }
    void clearLog() {
        std::lock_guard lock(log_.mutex);
        log_.lines.clear();
    }
    bool logged(const std::string& text) {
        for (const std::string& line : log_.messages()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string addFile(const std::string& name, const std::string& content = kModuleContent) {
        const fs::path path = files_ / name;
        fs::create_directories(path.parent_path());
        test_support::writeFile(path, content);
        return path.string();
    }
    // Files by (device, file id), behind one mounted volume.
    void serveVolumeFiles(std::map<std::uint64_t, std::string> byFileId) {
        DADiskDescription volume;
        volume.volumeMountable = true;
        volume.volumeNetwork = false;
        volume.volumePath = "/Volumes/data";
        volume.volumeUUID = kDownloadVolumeUuid;
        volume.mediaBSDMajor = 1;
        volume.mediaBSDMinor = 4;
        platform_control::setDisks(
            std::vector<std::pair<std::string, DADiskDescription>>{{"disk1s1", volume}});
        platform_control::setVolumeFileOpener(
            [byFileId](std::int32_t device, std::uint64_t fileId, int flags) {
                const auto found = byFileId.find(fileId);
                if (device != kDownloadDevice || found == byFileId.end()) {
                    errno = ENOENT;
                    return -1;
                }
                return ::open(found->second.c_str(), flags);
            });
    }
    // Waits for the worker's queue to be tried and the client to end.
    void stopClient() { client_->stop(); }
    std::size_t leftInTemporaryFolder() {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(temporary_), fs::directory_iterator()));
    }

    test_support::TempDir dir_;
    const fs::path files_ = dir_.path() / "files";
    const fs::path temporary_ = dir_.path() / "tmp";
    FakeEnvironment environment_;
    RecordingReporting log_;
    NiceMock<MockMachineStateManager> machineState_;
    NiceMock<MockEndpointClient> endpoint_;
    FolderKnownPaths knownPaths_;
    std::atomic<std::int64_t> now_{1'700'000'000'000'000};
    std::unique_ptr<ConfigurationManager> config_;
    std::unique_ptr<DownloadModuleClient> client_;
};

// Path searches: absolute paths as they stand or with another letter case, relative ones
// below the target directory and the known paths. Only regular files count.
TEST_F(DownloadModuleClientTest, PathSearchFindsRegularFilesOnly) {
    const std::string report = addFile("shared/Report.PDF");
    fs::create_directories(files_ / "folder");
    addFile("twice/Data.bin");
    addFile("twice/data.bin.bak");
    addFile("downloads/notes.txt");
    addFile("known/notes.txt");
    knownPaths_.roots[70] = files_ / "downloads";
    knownPaths_.patterns.emplace_back(80, utils::utf8ToWide((files_ / "known").string()));
    knownPaths_.patterns.emplace_back(81, utils::utf8ToWide((files_ / "*").string()));

    const struct {
        std::string members;
        bool found;
        std::string locations;
    } rows[] = {
        {fmt::format(R"(, "locations": [{{"path": "{}"}}])", report), true,
         fmt::format("File({}, false)", report)},
        {fmt::format(R"(, "locations": [{{"path": "{}/shared/report.pdf"}}])", files_.string()),
         true, fmt::format("File({}, false)", report)},
        {fmt::format(R"(, "locations": [{{"path": "{}/twice/data.bin"}}])", files_.string()), false,
         ""},
        {fmt::format(R"(, "locations": [{{"path": "{}/folder"}}])", files_.string()), false, ""},
        {fmt::format(R"(, "sha1": null, "locations": [{{"path": "{}/missing"}}])", files_.string()),
         false, ""},
        {R"(, "targetDirectory": "%DOWNLOADSMAC%", "locations": [{"path": "notes.txt"}])", true,
         fmt::format("File({0}/downloads/notes.txt, false), File({0}/known/notes.txt, false)",
                     files_.string())},
    };
    for (const auto& row : rows) {
        clearLog();
        server_->plan(R"({"cert": "ip-san"})");
        check(row.members);
        EXPECT_EQ(targets(), std::vector<std::string>{"POST " + foundTarget(row.found)})
            << row.members;
        EXPECT_TRUE(logged("DownloadModuleClient: searching module by path..."));
        if (row.found) {
            EXPECT_TRUE(logged(": [" + row.locations + "]")) << row.members;
            EXPECT_TRUE(logged("file queued."));
        } else {
            EXPECT_TRUE(logged("DownloadModuleClient: no location found")) << row.members;
            EXPECT_TRUE(logged("file not queued."));
        }
        now_ += DownloadModuleClient::kFoundModuleLifetime + 1;  // forget the found module
    }
    EXPECT_TRUE(seen().at(0).body.empty());
}

// File ids first, then the given locations hashed; the quarantine only when both found nothing.
TEST_F(DownloadModuleClientTest, HashSearchMethodsRunInOrder) {
    const std::string byId = addFile("volume/by-id");
    const std::string located = addFile("apps/tool");
    addFile("apps/other", "another file");
    serveVolumeFiles({{41, byId}, {42, (files_ / "gone").string()}});
    knownPaths_.roots[65] = files_ / "apps";
    const std::string members = fmt::format(
        R"(, "sha1": "{}", "locations": [{{"mountPoint": 65, "path": "other"}},
            {{"mountPoint": 65, "path": "tool"}}])",
        kModuleSha1);

    EXPECT_CALL(endpoint_, getFileIds(_))
        .WillOnce(Return(std::vector<FidVid>{{kDownloadVid, 41}, {kDownloadVid, 42}}));
    EXPECT_CALL(endpoint_, openFileWithHash(_, _, _, _)).Times(0);
    check(members);
    EXPECT_EQ(targets(), std::vector<std::string>{"POST " + foundTarget(true)});
    EXPECT_TRUE(
        logged(fmt::format("DownloadModuleClient: found 2 locations: [FidVid(29, {:x}, "
                           "other), File({}, false)]",
                           kDownloadVid, located)));
    EXPECT_TRUE(logged("DownloadModuleClient: search by hash (quarantine), skipping"));

    // A failing product and no matching file: the quarantine is asked, with the first location
    // that resolves as the hint.
    now_ += DownloadModuleClient::kFoundModuleLifetime + 1;
    clearLog();
    server_->plan(R"({"cert": "ip-san"})");
    EXPECT_CALL(endpoint_, getFileIds(_))
        .WillOnce(Invoke([](const UniqueModuleIdentifier&) -> std::vector<FidVid> {
            throw std::system_error(std::make_error_code(std::errc::io_error), "product");
        }));
    EXPECT_CALL(endpoint_,
                openFileWithHash(_, _, utils::utf8ToWide((files_ / "apps/other").string()), _))
        .WillOnce(DoAll(SetArgReferee<3>(false), Return()));
    check(fmt::format(R"(, "sha256": "{}", "locations": [{{"mountPoint": 99, "path": "x"}},
                           {{"mountPoint": 65, "path": "other"}}])",
                      kModuleSha256));
    EXPECT_EQ(targets(), std::vector<std::string>{"POST " + foundTarget(true)});
    EXPECT_TRUE(logged("DownloadModuleClient: search by hash (fid/vid). product"));
    EXPECT_TRUE(logged("DownloadModuleClient: search by hash (quarantine), found 1 results"));
}

// A repeated request within 600 seconds answers from what was found, without searching.
TEST_F(DownloadModuleClientTest, ARepeatWithinTheLifetimeDoesNotSearch) {
    const std::string file = addFile("a/module");
    check(fmt::format(R"(, "locations": [{{"path": "{}"}}])", file));
    fs::remove(file);
    now_ += DownloadModuleClient::kFoundModuleLifetime;  // exactly 600 s: still held
    check(fmt::format(R"(, "locations": [{{"path": "{}"}}])", file));
    now_ += 1;
    check(fmt::format(R"(, "locations": [{{"path": "{}"}}])", file));
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"POST " + foundTarget(true), "POST " + foundTarget(true),
                                        "POST " + foundTarget(false)}));
}

// Hash texts must be whole digests: anything else is refused and answered 0.
TEST_F(DownloadModuleClientTest, HashTextsOfAnotherLengthAreRefused) {
    EXPECT_CALL(endpoint_, getFileIds(_)).Times(0);
    const std::string sha1(kModuleSha1);
    for (const std::string& members :
         {R"(, "sha1": ")" + sha1.substr(1) + "\"", R"(, "sha1": ")" + sha1 + "00\"",
          R"(, "sha1": ")" + sha1 + R"(", "sha256": ")" + std::string(66, 'a') + "\""}) {
        server_->plan(R"({"cert": "ip-san"})");
        clearLog();
        check(members + R"(, "locations": [])");
        EXPECT_EQ(targets(), std::vector<std::string>{"POST " + foundTarget(false)}) << members;
        EXPECT_TRUE(logged("DownloadModuleClient: refused hash text of ")) << members;
    }
    // A character that is no hex digit goes to the channel before any report.
    server_->plan(R"({"cert": "ip-san"})");
    EXPECT_THROW(check(R"(, "sha1": ")" + std::string(40, 'g') + "\""), std::runtime_error);
    EXPECT_TRUE(targets().empty());
}

// Neither the search, nor the hashing, nor the upload waits on a FIFO.
TEST_F(DownloadModuleClientTest, FifosHoldNoThread) {
    knownPaths_.roots[65] = files_;
    ON_CALL(endpoint_, openFileWithHash(_, _, _, _))
        .WillByDefault(Invoke(
            [](const UniqueModuleIdentifier&, const std::string&, const std::wstring&, bool&) {
                throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                        "not in quarantine");
            }));
    const std::string fifo = (files_ / "pipe").string();
    // Two whole checks with their uploads took over 5 s on a loaded machine; a call that waits
    // on the FIFO would wait for ever, so a generous bound still tells the two apart.
    EXPECT_TRUE(test_support::returnsPromptlyOnFifo(
        fifo,
        [&] {
            check(fmt::format(R"(, "locations": [{{"path": "{}"}}])", fifo));
            check(fmt::format(
                R"(, "sha1": "{}", "locations": [{{"mountPoint": 65, "path": "pipe"}}])",
                kModuleSha1));
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(targets(), (std::vector<std::string>{"POST " + foundTarget(false),
                                                   "POST " + foundTarget(false)}));

    // A found file that became a FIFO, by path and by file id, is not opened for the upload.
    const std::string file = addFile("later");
    serveVolumeFiles({{7, file}});
    EXPECT_CALL(endpoint_, getFileIds(_)).WillOnce(Return(std::vector<FidVid>{{kDownloadVid, 7}}));
    knownPaths_.roots[65] = files_;
    server_->plan(R"({"cert": "ip-san"})");
    check(fmt::format(R"(, "sha1": "{}", "locations": [{{"mountPoint": 65, "path": "later"}}])",
                      kModuleSha1));
    fs::remove(file);
    EXPECT_TRUE(test_support::returnsPromptlyOnFifo(file, [&] {
        upload("pw");
        stopClient();
    }));
    EXPECT_TRUE(
        logged(fmt::format("couldn't open input file FidVid(7, {:x}, later).", kDownloadVid)));
    EXPECT_TRUE(logged(fmt::format("couldn't open input file File({}, false).", file)));
    EXPECT_EQ(targets(), std::vector<std::string>{"POST " + foundTarget(true)});
}

TEST_F(DownloadModuleClientTest, UploadSendsTheFileAsAnEncryptedArchive) {
    const std::string file = addFile("docs/report.pdf");
    check(fmt::format(R"(, "locations": [{{"path": "{}"}}])", file));
    upload("s3cret pw");
    stopClient();
    const auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "PUT " + fileTarget());
    std::string names;
    EXPECT_EQ(unzipped(requests[1].body, "s3cret pw", &names), kModuleContent);
    EXPECT_EQ(names, "report.pdf\n");
    EXPECT_TRUE(logged(fmt::format("Download with uuid {}: upload finished!", kRequestUuid)));
    EXPECT_TRUE(logged("File uploader stopped."));
    EXPECT_EQ(leftInTemporaryFolder(), 0u);
}

// A restored copy in the product's encoded form goes out decoded and is deleted at the stop;
// an unopenable first location (a file id whose file is gone) falls through to the next.
TEST_F(DownloadModuleClientTest, EncodedRestoredCopyArrivesDecoded) {
    serveVolumeFiles({});
    knownPaths_.roots[65] = files_;
    addFile("elsewhere", "not the module");
    std::string restored;
    EXPECT_CALL(endpoint_, getFileIds(_)).WillOnce(Return(std::vector<FidVid>{{kDownloadVid, 5}}));
    EXPECT_CALL(endpoint_, openFileWithHash(_, _, _, _))
        .WillOnce(Invoke([&](const UniqueModuleIdentifier&, const std::string& target,
                             const std::wstring&, bool& encoded) {
            std::string scrambled = kModuleContent;
            ScrambleBuffer(scrambled.data(), scrambled.size());
            test_support::writeFile(target, scrambled);
            restored = target;
            encoded = true;
        }));
    check(fmt::format(R"(, "sha1": "{}", "locations": [{{"mountPoint": 65, "path": "elsewhere"}}])",
                      kModuleSha1));
    ASSERT_FALSE(restored.empty());
    EXPECT_NE(test_support::readFile(restored), kModuleContent);
    upload("pw");
    stopClient();
    const auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    std::string names;
    EXPECT_EQ(unzipped(requests[1].body, "pw", &names), kModuleContent);
    EXPECT_EQ(names, fs::path(restored).filename().string() + "\n");
    EXPECT_FALSE(fs::exists(restored));
    EXPECT_EQ(leftInTemporaryFolder(), 0u);
}

// A restored copy that cannot be deleted (here a folder with content) does not end the stop.
TEST_F(DownloadModuleClientTest, AnUndeletableRestoredCopyIsLoggedAtStop) {
    knownPaths_.roots[65] = files_;
    addFile("elsewhere", "not the module");
    EXPECT_CALL(endpoint_, openFileWithHash(_, _, _, _))
        .WillOnce(Invoke([&](const UniqueModuleIdentifier&, const std::string& target,
                             const std::wstring&, bool& encoded) {
            fs::create_directories(fs::path(target) / "inside");
            encoded = true;
        }));
    check(fmt::format(R"(, "sha1": "{}", "locations": [{{"mountPoint": 65, "path": "elsewhere"}}])",
                      kModuleSha1));
    EXPECT_NO_THROW(stopClient());
    EXPECT_TRUE(logged("DownloadModuleClient: cannot delete a restored file. "));
    EXPECT_EQ(log_.messages().back(), "File uploader stopped.");
}

TEST_F(DownloadModuleClientTest, UnopenableFirstLocationFallsThrough) {
    const std::string byId = addFile("volume/by-id");
    const std::string located = addFile("apps/tool");
    knownPaths_.roots[65] = files_ / "apps";
    serveVolumeFiles({{41, byId}});
    EXPECT_CALL(endpoint_, getFileIds(_)).WillOnce(Return(std::vector<FidVid>{{kDownloadVid, 41}}));
    check(fmt::format(R"(, "sha1": "{}", "locations": [{{"mountPoint": 65, "path": "tool"}}])",
                      kModuleSha1));
    fs::remove(byId);
    upload("pw");
    stopClient();
    EXPECT_TRUE(
        logged(fmt::format("couldn't open input file FidVid(29, {:x}, tool).", kDownloadVid)));
    const auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(unzipped(requests[1].body, "pw"), kModuleContent);
}

// A file found by its file id goes out under its display name.
TEST_F(DownloadModuleClientTest, FileIdUploadIsNamedByTheServersLocation) {
    const std::string byId = addFile("volume/by-id");
    serveVolumeFiles({{41, byId}});
    EXPECT_CALL(endpoint_, getFileIds(_)).WillOnce(Return(std::vector<FidVid>{{kDownloadVid, 41}}));
    check(fmt::format(
        R"(, "sha1": "{}", "locations": [{{"mountPoint": 99, "path": "some/named.bin"}}])",
        kModuleSha1));
    upload("pw");
    stopClient();
    const auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    std::string names;
    EXPECT_EQ(unzipped(requests[1].body, "pw", &names), kModuleContent);
    EXPECT_EQ(names, "named.bin\n");
}

// Upload refusals: no earlier check, a password the archive cannot take, and a server that
// answers 500. None of them counts as finished; none leaves an archive behind.
TEST_F(DownloadModuleClientTest, RefusedUploadsAreNotFinished) {
    upload("pw");
    EXPECT_TRUE(logged("Upload request called without earlier checking for module"));

    const std::string file = addFile("module");
    check(fmt::format(R"(, "locations": [{{"path": "{}"}}])", file));
    upload(std::string(128, 'p'));
    ASSERT_TRUE(
        test_support::eventually([&]() { return logged("Initialization of zip archive failed"); }));
    EXPECT_EQ(targets(), std::vector<std::string>{"POST " + foundTarget(true)});

    server_->plan(
        R"({"cert": "ip-san", "raw": "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"})");
    upload("pw");
    stopClient();
    EXPECT_EQ(targets(), std::vector<std::string>{"PUT " + fileTarget()});
    EXPECT_TRUE(logged(
        fmt::format("Download with uuid {}: upload failed (HTTP status 500)", kRequestUuid)));
    EXPECT_FALSE(logged("upload finished!"));
    EXPECT_EQ(leftInTemporaryFolder(), 0u);
}

// Two uploads queued behind a slow server are both tried before the stop returns, each
// archive with its own password.
TEST_F(DownloadModuleClientTest, StopTriesEveryQueuedUpload) {
    const std::string file = addFile("module");
    check(fmt::format(R"(, "locations": [{{"path": "{}"}}])", file));
    server_->plan(R"({"cert": "ip-san", "delay": 0.3})");
    upload("first");
    upload("second");
    stopClient();
    const auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(unzipped(requests[0].body, "first"), kModuleContent);
    EXPECT_EQ(unzipped(requests[1].body, "second"), kModuleContent);
    const auto lines = log_.messages();
    EXPECT_EQ(lines.back(), "File uploader stopped.");
}

// The command as the control channel delivers it.
TEST_F(DownloadModuleClientTest, CheckArrivesThroughTheControlChannel) {
    const std::string file = addFile("module");
    const std::string json =
        fmt::format(R"({{"checkForModule": {{"uuid": "{}", "locations": [{{"path": "{}"}}]}}}})",
                    kRequestUuid, file);
    std::string escaped;
    for (const char c : json) {
        escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    }
    server_->plan(fmt::format(
        R"({{"cert": "ip-san", "replies": [{{"raw": "HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}"}},
            {{}}, {{"silent": true}}]}})",
        json.size(), escaped));
    {
        ControlChecker checker(&log_, config_.get(), &machineState_, &endpoint_, {client_.get()});
        checker.start();
        ASSERT_TRUE(test_support::eventually([&]() { return server_->requests().size() >= 3; }));
        checker.stop();
    }
    const auto seenTargets = targets();
    ASSERT_GE(seenTargets.size(), 2u);
    EXPECT_EQ(seenTargets[1], "POST " + foundTarget(true));
}

}  // namespace
