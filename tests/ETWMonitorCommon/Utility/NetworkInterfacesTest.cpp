#include "ETWMonitorCommon/Utility/NetworkInterfaces.h"

#include <arpa/inet.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"

// The system's interfaces, checked against python's list of interface names and the
// loopback address every Linux machine has.
TEST(NetworkInterfaces, ReadsTheSystemInterfaces) {
    std::vector<machine_data::NetworkInterface> interfaces;
    ASSERT_TRUE(machine_data::collectNetworkInterfaces(interfaces));

    std::set<std::string> ours;
    bool loopback = false;
    for (const auto& i : interfaces) {
        EXPECT_TRUE(ours.insert(i.name).second) << "one entry per interface: " << i.name;
        for (const auto& v4 : i.ipv4) {
            if (v4.address.s_addr == htonl(INADDR_LOOPBACK)) {
                loopback = v4.mask.s_addr == htonl(0xFF000000u);
            }
        }
    }
    EXPECT_TRUE(loopback) << "127.0.0.1 with mask 255.0.0.0";

    std::istringstream python(test_support::runPython(
        "import socket\nprint(*[name for _, name in socket.if_nameindex()])\n"));
    std::set<std::string> theirs;
    for (std::string name; python >> name;) {
        theirs.insert(name);
    }
    EXPECT_EQ(ours, theirs);
}
