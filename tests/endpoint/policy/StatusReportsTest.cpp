#include <string>
#include <vector>

#include "endpoint/policy/MachineStateTestSupport.h"

namespace machine_state_test {
namespace {

using ::testing::ElementsAre;

constexpr char kEmptyXmlStatus[] =
    R"(<?xml version="1.0" encoding="utf-8"?><NORV><SECTION><STATUS></STATUS></SECTION></NORV>)";
constexpr char kEmptyJsonStatus[] =
    R"({"id": 0,"error": null,"result": {"State.ProtectionStatus": {}}})";

class MachineStateReports : public MachineStateAgent {};

TEST_F(MachineStateReports, AHealthyAgentReportsNoEntries) {
    auto& manager = makeManager(false);
    EXPECT_EQ(manager.getXmlStatus(), kEmptyXmlStatus);
    EXPECT_EQ(manager.getJsonStatus(), kEmptyJsonStatus);
    // Components the reports do not list change neither.
    manager.updateComponentStatus(0, FIREWALL | HV_STATUS | VORK_STATUS);
    EXPECT_EQ(manager.getXmlStatus(), kEmptyXmlStatus);
    EXPECT_EQ(manager.getJsonStatus(), kEmptyJsonStatus);
}

TEST_F(MachineStateReports, EveryProblemIsListedInTableOrder) {
    auto& manager = makeManager(false);
    manager.updateComponentStatus(0, 0xFFFF);
    const std::string xml = manager.getXmlStatus();
    const std::string json = manager.getJsonStatus();

    EXPECT_THAT(
        json,
        ::testing::StartsWith(
            R"({"id": 0,"error": null,"result": {"State.ProtectionStatus": {"1": {"Active": 1,)"
            R"("GuiContext": "","Severity": 1,"Problem": 638582789,"Subproduct": 4294967295},)"
            R"("4": {)"));
    EXPECT_NE(xml.find(R"(<STATUS><RECORD PLUGIN="1000004" UNIQUEID="1" STATUS="2" )"
                       R"(STATUS_RES_ID="26100005" DESCRIPTION_RES_ID="ffffffff" )"
                       R"(CATEGORY_RES_ID="FFFFFFFF" /><RECORD )"),
              std::string::npos);

    // Read by python's own parsers, with the ids as the status table gives them in decimal.
    const std::vector<std::string> lines = test_support::runPython(
        "import json, sys, xml.etree.ElementTree as ET\n"
        "xml_text, json_text = sys.stdin.read().split('\\n', 1)\n"
        "root = ET.fromstring(xml_text)\n"
        "assert root.tag == 'NORV'\n"
        "for r in root.find('SECTION').find('STATUS'):\n"
        "    a = r.attrib\n"
        "    print('xml', a['UNIQUEID'], a['STATUS'], int(a['STATUS_RES_ID'], 16),\n"
        "          int(a['PLUGIN'], 16), a['DESCRIPTION_RES_ID'], a['CATEGORY_RES_ID'])\n"
        "doc = json.loads(json_text)\n"
        "assert doc['id'] == 0 and doc['error'] is None\n"
        "for k, v in doc['result']['State.ProtectionStatus'].items():\n"
        "    print('json', k, ','.join(v), v['Active'], repr(v['GuiContext']), v['Severity'],\n"
        "          v['Problem'], v['Subproduct'])\n",
        xml + "\n" + json);
    const std::string members = "Active,GuiContext,Severity,Problem,Subproduct";
    EXPECT_THAT(lines, ElementsAre("xml 1 2 638582789 16777220 ffffffff FFFFFFFF",
                                   "xml 4 2 638582786 16777220 ffffffff FFFFFFFF",
                                   "xml 8 1 638582785 16777220 ffffffff FFFFFFFF",
                                   "xml 64 2 638582787 16777220 ffffffff FFFFFFFF",
                                   "xml 256 2 638582791 16777220 ffffffff FFFFFFFF",
                                   "xml 512 2 638582792 16777220 ffffffff FFFFFFFF",
                                   "json 1 " + members + " 1 '' 1 638582789 4294967295",
                                   "json 4 " + members + " 1 '' 1 638582786 4294967295",
                                   "json 8 " + members + " 1 '' 10000 638582785 4294967295",
                                   "json 64 " + members + " 1 '' 1 638582787 4294967295",
                                   "json 256 " + members + " 1 '' 1 638582791 4294967295",
                                   "json 512 " + members + " 1 '' 1 638582792 4294967295"));
}

}  // namespace
}  // namespace machine_state_test
