// The interfaces' kinds and built-in flags, read from a folder laid out as the kernel's
// /sys/class/net for interfaces fed through the interface-address seam.

#include "platform/SystemConfiguration/NetworkInterfaces.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "platform/SystemConfiguration/NetworkInterfaces_control.h"
#include "platform/ifaddrs/ifaddrs_control.h"
#include "support/FileTestSupport.h"

namespace bfs = boost::filesystem;

namespace {

// Builds a fake class folder and a matching list of interface addresses, then reads both back
// through copyNetworkInterfaces. The list decides which interfaces exist, and the folder supplies
// their kind and whether they are built in.
class NetworkInterfaceKinds : public ::testing::Test {
protected:
    // Both overrides outlive the fixture object, so they are cleared here to keep later tests from
    // seeing this test's interfaces or its temporary folder.
    void TearDown() override {
        platform_control::setInterfaceAddresses(std::nullopt);
        platform_control::setNetworkClassFolder(std::nullopt);
    }

    // An interface folder with the link type, and a device link to `device` (under the
    // fixture's devices folder) when it is not empty.
    void addInterface(const std::string& name, const std::string& type, const std::string& device,
                      const std::vector<std::string>& folders = {}) {
        tmp_.addFile("net/" + name + "/type", type + "\n");
        for (const std::string& folder : folders) {
            tmp_.addFolder("net/" + name + "/" + folder);
        }
        // Without a device the link is left out altogether, as for the bridge and the virtual
        // interfaces below.
        if (!device.empty()) {
            const bfs::path target = tmp_.addFolder("devices/" + device);
            bfs::create_directory_symlink(target, tmp_.path() / "net" / name / "device");
        }
        // The list's size before the push becomes the last address byte, so the first interface
        // gets 0, the second 1, and each has its own address.
        fed_.push_back(
            {name, AF_PACKET, {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(fed_.size())}, {}});
    }

    std::map<std::string, std::pair<std::string, bool>> kinds() {
        // Both overrides must be in place before the copy, which takes no other input. Calling
        // this after the last interface is added matters, since the list is handed over here.
        platform_control::setInterfaceAddresses(fed_);
        platform_control::setNetworkClassFolder((tmp_.path() / "net").string());
        std::vector<platform::NetworkInterface> interfaces;
        EXPECT_TRUE(platform::copyNetworkInterfaces(interfaces));
        std::map<std::string, std::pair<std::string, bool>> found;
        for (const platform::NetworkInterface& interface : interfaces) {
            found[interface.name] = {interface.type, interface.builtIn};
        }
        return found;
    }

    test_support::TempFolder tmp_;
    std::vector<platform_control::FedInterfaceAddress> fed_;
};

TEST_F(NetworkInterfaceKinds, ComeFromTheLinkTypeTheRadioTheBridgeAndTheDevicesBus) {
    addInterface("eth0", "1", "pci0000:00/0000:00:03.0");
    addInterface("wlan0", "1", "pci0000:00/0000:00:14.3", {"wireless"});
    addInterface("wlp2s0", "1", "pci0000:00/0000:02:00.0", {"phy80211"});
    // The usb1 step in the device path makes this one not built in, though it starts at a PCI bus
    // like eth0.
    addInterface("usb0", "1", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0");
    // Kind and bus are judged separately: the wireless folder gives the kind, the USB path the
    // flag.
    addInterface("wlx0", "1", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0", {"wireless"});
    addInterface("br0", "1", "", {"bridge"});
    // Link type 1 with no marker folder is Ethernet even without a device, but then it is not
    // built in.
    addInterface("veth0", "1", "");
    addInterface("lo", "772", "");
    addInterface("tun0", "65534", "");
    // Listed without a folder, it is still reported, with an empty kind.
    fed_.push_back({"ghost", AF_PACKET, {0x02, 0, 0, 0, 0, 0x99}, {}});
    // Joined to the class folder, this name would lead to the folder of eth0. The empty kind
    // expected below shows that it is not followed there.
    fed_.push_back({"../net/eth0", AF_PACKET, {0x02, 0, 0, 0, 0, 0x98}, {}});

    const std::map<std::string, std::pair<std::string, bool>> expected = {
        {"eth0", {"Ethernet", true}},    {"wlan0", {"IEEE80211", true}},
        {"wlp2s0", {"IEEE80211", true}}, {"usb0", {"Ethernet", false}},
        {"wlx0", {"IEEE80211", false}},  {"br0", {"Bridge", false}},
        {"veth0", {"Ethernet", false}},  {"lo", {"", false}},
        {"tun0", {"", false}},           {"ghost", {"", false}},
        {"../net/eth0", {"", false}},
    };
    EXPECT_EQ(kinds(), expected);
}

}  // namespace
