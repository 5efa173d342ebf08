// The wire vectors of tests/data/ipc/vectors.txt, each run through protoc on our schema files
// and through the generated class of its type, found by name in the generated pool: both must
// write the expected bytes, read them back, and refuse the same inputs for the same field.

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "ipc/IpcTestSupport.h"
#include "support/Protoc.h"
#include "support/TestPaths.h"

namespace {

// How to read two of the strings depends on the flags: `input` follows `hexInput` and `expected`
// follows `fails`, so the flags have to be tested first. A row with `fails` set and an empty
// `expected` stands for a refusal that names no field.
struct WireVector {
    int line = 0;
    std::string type;
    bool hexInput = false;
    std::string input;  // text format, or the bytes of a hex input
    bool fails = false;
    std::string expected;  // bytes, or the field that a failing parse names
};

// Strips spaces alone; tabs and carriage returns stay. Text made of spaces gives an empty string,
// and "  ab " has its first kept character at 2 and its last at 3, so two characters are taken.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Cuts each row at its first and its last " | ", so the input in the middle may contain that
// separator itself. A malformed row records a failure and is skipped, and the rows after it still
// load. A file that cannot be opened fails the expectation and yields an empty list.
std::vector<WireVector> loadWireVectors() {
    const std::string path = test_support::dataPath("ipc/vectors.txt");
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<WireVector> rows;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before blank and comment lines are skipped, so the number matches the line an
        // editor shows.
        ++number;
        if (trimmed(line).empty() || trimmed(line)[0] == '#') {
            continue;
        }
        const auto bar1 = line.find(" | ");
        // With a single separator both searches land on the same place, which is how two columns
        // are told from three. The search runs on the untrimmed line, so an empty last column
        // still needs the space after its bar.
        const auto bar2 = line.rfind(" | ");
        if (bar1 == std::string::npos || bar1 == bar2) {
            ADD_FAILURE() << "vectors.txt:" << number << ": not three columns";
            continue;
        }
        WireVector row;
        row.line = number;
        row.type = trimmed(line.substr(0, bar1));
        // In "T | hex 08 | 08" the bars are found at 1 and 10, so six characters from 4 are taken:
        // "hex 08".
        row.input = trimmed(line.substr(bar1 + 3, bar2 - bar1 - 3));
        const std::string expected = trimmed(line.substr(bar2 + 3));
        // "hex" alone means zero bytes of input. The longer prefix includes the space, so that
        // text format whose first field name merely begins with "hex" is not taken for bytes.
        if (row.input == "hex" || row.input.rfind("hex ", 0) == 0) {
            row.hexInput = true;
            row.input = ipc_test::fromHex(row.input.substr(3));
        }
        if (expected == "fails" || expected.rfind("fails ", 0) == 0) {
            row.fails = true;
            // For a bare "fails" the cut at 5 is the end of the string, which substr allows, and
            // the field name comes out empty.
            row.expected = trimmed(expected.substr(5));
        } else {
            row.expected = ipc_test::fromHex(expected);
        }
        rows.push_back(row);
    }
    return rows;
}

// The name under which the schema is registered in the pool. It serves both as the file handed to
// protoc and as the key looked up in the group lists, so the lists must spell it identically.
std::string schemaFileOf(const google::protobuf::Message& message) {
    return message.GetDescriptor()->file()->name();
}

// Failing rows rely on this throwing std::runtime_error, with protoc's complaint in its text, when
// protoc refuses the input.
std::string protocOn(const google::protobuf::Message& message, const std::string& mode,
                     const std::string& input) {
    return test_support::runProtocOn(schemaFileOf(message), mode, input, {"ipc"});
}

// Takes one of three paths: a refusal, a text input that is encoded, or a hex input that is
// decoded and written again. The fatal assertions leave this function alone, so the caller goes on
// with its next row.
void checkWireVector(const WireVector& row) {
    const auto message = ipc_test::newMessage(row.type);
    ASSERT_NE(message, nullptr) << "no generated class for " << row.type;
    const std::string decode = "--decode=" + row.type;

    if (row.fails) {
        ASSERT_TRUE(row.hexInput) << "a failing row takes bytes";
        // A named field is what the runtime's complaint names; bytes that are no message at all
        // are refused without naming one.
        const std::string named = row.expected.empty() ? "" : "'" + row.expected + "'";
        {
            // The capture has to exist before the parse that logs the complaint. An empty `named`
            // is found at position 0 of any text, so such a row checks the refusal alone.
            const ipc_test::RuntimeLogCapture log;
            EXPECT_FALSE(message->ParseFromString(row.input));
            EXPECT_NE(log.text().find(named), std::string::npos) << log.text();
        }
        try {
            protocOn(*message, decode, row.input);
            ADD_FAILURE() << "protoc read what the class refuses";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(named), std::string::npos) << error.what();
        }
        return;
    }

    if (!row.hexInput) {
        // Both sides are compared as hex to keep a mismatch in binary data readable.
        EXPECT_EQ(ipc_test::toHex(protocOn(*message, "--encode=" + row.type, row.input)),
                  ipc_test::toHex(row.expected));
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.input, message.get()));
        EXPECT_EQ(ipc_test::toHex(message->SerializeAsString()), ipc_test::toHex(row.expected));
        // protoc wrote these bytes already; the class reads them back unchanged.
        ASSERT_TRUE(message->ParseFromString(row.expected));
        // Parsing clears the message first, so this output comes from the expected bytes and not
        // from the text parsed above.
        EXPECT_EQ(ipc_test::toHex(message->SerializeAsString()), ipc_test::toHex(row.expected));
        return;
    }

    // Input and expected bytes may differ here, so a row can pin how the class rewrites an unusual
    // encoding.
    ASSERT_TRUE(message->ParseFromString(row.input));
    EXPECT_EQ(ipc_test::toHex(message->SerializeAsString()), ipc_test::toHex(row.expected));
    std::string text;
    google::protobuf::TextFormat::PrintToString(*message, &text);
    // An exact comparison, including line breaks and indentation, of protoc's decoded text with
    // the runtime's default printing.
    EXPECT_EQ(protocOn(*message, decode, row.input), text);
}

// The rows whose type one of `files` declares; each group is its own suite, so that CTest runs
// the protoc calls of the groups side by side.
void checkWireVectorsOf(const std::vector<std::string>& files) {
    const auto rows = loadWireVectors();
    int checked = 0;
    for (const auto& row : rows) {
        const auto message = ipc_test::newMessage(row.type);
        // The null test must come first because schemaFileOf dereferences the message. Unknown
        // types are passed over silently here; EveryRowNamesATypeOfAGroup reports them.
        if (message == nullptr ||
            std::find(files.begin(), files.end(), schemaFileOf(*message)) == files.end()) {
            continue;
        }
        SCOPED_TRACE("vectors.txt:" + std::to_string(row.line) + " " + row.type);
        checkWireVector(row);
        ++checked;
    }
    // Keeps a group that matches no row from passing. One row from any file of the list is enough.
    EXPECT_GT(checked, 0);
}

// A new list needs a test of its own below and an entry in EveryRowNamesATypeOfAGroup. With the
// entry but no test, its rows would count as covered and never be run.
const std::vector<std::string> kCommonVectorFiles = {"Common.proto", "CommunicationGateway.proto"};
const std::vector<std::string> kConfdVectorFiles = {"Confd.proto"};
const std::vector<std::string> kAgentVectorFiles = {"Halvik.proto", "NConndInternal.proto"};
const std::vector<std::string> kConnectorVectorFiles = {"NConnd.proto"};
const std::vector<std::string> kEnvelopeVectorFiles = {"Message.proto"};
const std::vector<std::string> kCarriedVectorFiles = {
    "AppMonitord.proto", "Authd.proto",         "ContainerCtld.proto",   "Debug.proto",
    "Deliveryd.proto",   "DeviceControl.proto", "DistributedState.proto"};
const std::vector<std::string> kOnAccessVectorFiles = {"OAEventd.proto", "OAScand.proto",
                                                       "OASystemExtension.proto"};
const std::vector<std::string> kScanVectorFiles = {"ODScand.proto", "ODFeeder.proto",
                                                   "Scand.proto"};
const std::vector<std::string> kQuarantineVectorFiles = {"Quard.proto", "SharedFileStream.proto"};
const std::vector<std::string> kUtilityVectorFiles = {"Utild.proto"};
const std::vector<std::string> kUpdateVectorFiles = {
    "Updated.proto", "Vapmd.proto",    "Startd.proto", "Watchdogd.proto",
    "Schedd.proto",  "Sysinfod.proto", "Wapd.proto"};
const std::vector<std::string> kLogdVectorFiles = {"Logd.proto"};
const std::vector<std::string> kFirewallVectorFiles = {"Firewalld.proto"};
const std::vector<std::string> kExecVectorFiles = {"Execd.proto"};
const std::vector<std::string> kExtensionVectorFiles = {"ExtensionManager.proto"};
const std::vector<std::string> kMailVectorFiles = {"MailScand.proto", "MailQuard.proto"};
const std::vector<std::string> kGatewayVectorFiles = {"GWScand.proto", "FullDiskEncryption.proto"};
const std::vector<std::string> kNetworkProtectionVectorFiles = {"NPScand.proto", "Netprotd.proto"};

// Closes the gap left by checkWireVectorsOf, which skips rows outside its list: a row of an
// unlisted schema file would otherwise go unchecked unnoticed.
TEST(IpcWireVectors, EveryRowNamesATypeOfAGroup) {
    std::vector<std::string> files;
    for (const auto* group :
         {&kCommonVectorFiles, &kConfdVectorFiles, &kAgentVectorFiles, &kConnectorVectorFiles,
          &kEnvelopeVectorFiles, &kCarriedVectorFiles, &kOnAccessVectorFiles, &kScanVectorFiles,
          &kQuarantineVectorFiles, &kUtilityVectorFiles, &kUpdateVectorFiles, &kLogdVectorFiles,
          &kFirewallVectorFiles, &kExecVectorFiles, &kExtensionVectorFiles, &kMailVectorFiles,
          &kGatewayVectorFiles, &kNetworkProtectionVectorFiles}) {
        files.insert(files.end(), group->begin(), group->end());
    }
    for (const auto& row : loadWireVectors()) {
        const auto message = ipc_test::newMessage(row.type);
        // Fatal, since the next check dereferences the message; the first unknown type therefore
        // ends the loop, while unlisted files are reported row by row.
        ASSERT_NE(message, nullptr) << "vectors.txt:" << row.line << ": no class " << row.type;
        EXPECT_NE(std::find(files.begin(), files.end(), schemaFileOf(*message)), files.end())
            << "vectors.txt:" << row.line << ": " << schemaFileOf(*message) << " is in no group";
    }
}

TEST(IpcCommonVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kCommonVectorFiles);
}

TEST(IpcConfdVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kConfdVectorFiles);
}

TEST(IpcAgentVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kAgentVectorFiles);
}

TEST(IpcConnectorVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kConnectorVectorFiles);
}

TEST(IpcEnvelopeVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kEnvelopeVectorFiles);
}

TEST(IpcCarriedVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kCarriedVectorFiles);
}

TEST(IpcOnAccessVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kOnAccessVectorFiles);
}

TEST(IpcScanVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kScanVectorFiles);
}

TEST(IpcQuarantineVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kQuarantineVectorFiles);
}

TEST(IpcUtilityVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kUtilityVectorFiles);
}

TEST(IpcUpdateVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kUpdateVectorFiles);
}

TEST(IpcLogdVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kLogdVectorFiles);
}

TEST(IpcFirewallVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kFirewallVectorFiles);
}

TEST(IpcExecVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kExecVectorFiles);
}

TEST(IpcExtensionVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kExtensionVectorFiles);
}

TEST(IpcMailVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kMailVectorFiles);
}

TEST(IpcGatewayVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kGatewayVectorFiles);
}

TEST(IpcNetworkProtectionVectors, ProtocAndTheGeneratedClassesAgree) {
    checkWireVectorsOf(kNetworkProtectionVectorFiles);
}

}  // namespace
