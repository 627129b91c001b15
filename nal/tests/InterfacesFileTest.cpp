// The interfaces file as read and written, the template expansion and the
// hook environment's entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InterfacesFile.hpp"

namespace interfaces_file_test {

namespace {

using namespace NetworkAbstractionLayerNs::InterfacesEngine;

TEST(InterfacesFileTest, RewritesStanzasOnly) {
    // Comments, blank lines and "auto" lines are accepted but not written back. Two stanzas for
    // eth0 are allowed, and the last line lacks its newline on purpose.
    const std::string source =
        "# the device's interfaces\n"
        "auto lo eth0\n"
        "\n"
        "iface eth0 inet static\n"
        "   address 10.0.0.5\n"
        "\tnetmask   255.255.255.0  \n"
        "  # a comment inside the stanza\n"
        "\tpost-up echo one # not a comment\n"
        "\tpost-up echo two\n"
        "\tpre-down echo three\n"
        "\thw-address ether 00:11:22:33:44:55\n"
        "auto usb0\n"
        "iface usb0 inet dhcp\n"
        "iface eth0 inet dhcp";
    InterfacesFile file;
    std::string error;
    ASSERT_TRUE(file.Parse(source, error)) << error;
    EXPECT_EQ(file.autoNames, (std::vector<std::string>{"lo", "eth0", "usb0"}));
    // Leading space and the gap after the option name become one tab and one space, but the two
    // spaces after the netmask stay because they belong to the value. So does a "#" in the middle
    // of a line. "post-up" is stored as "up" and "pre-down" as "down".
    const std::string written =
        "iface eth0 inet static\n"
        "\taddress 10.0.0.5\n"
        "\tnetmask 255.255.255.0  \n"
        "\tup echo one # not a comment\n"
        "\tup echo two\n"
        "\tdown echo three\n"
        "\thw-address ether 00:11:22:33:44:55\n"
        "iface usb0 inet dhcp\n"
        "iface eth0 inet dhcp\n";
    EXPECT_EQ(file.Write(), written);

    // The written form reads back to itself.
    InterfacesFile again;
    ASSERT_TRUE(again.Parse(written, error)) << error;
    EXPECT_EQ(again.Write(), written);
    EXPECT_STREQ(again.stanzas[1].method->name, "dhcp");
}

TEST(InterfacesFileTest, RefusesFormsOutsideTheAcceptedOne) {
    struct Case {
        std::string text;
        const char* reason;
    };
    // In the second case the "auto" line ends the stanza, so the address after it belongs to none.
    // The two spaces in the second gateway line do not make it a different name. The last text
    // needs its explicit length, 23 characters for the first line and 18 for the second, because a
    // plain literal would end at the NUL.
    const Case cases[] = {
        {"address 1.2.3.4\n", "outside"},
        {"iface eth0 inet static\nauto eth0\n\taddress 1.2.3.4\n", "outside"},
        {"iface eth0 inet static\n\taddress 1.2.3.4\n\taddress 1.2.3.5\n", "twice"},
        {"iface eth0 inet static\n\tgateway 1.2.3.4\n\tgateway  1.2.3.5\n", "twice"},
        {"iface eth0 inet6 static\n", "family"},
        {"iface eth0 inet manual\n", "method"},
        {"iface eth0 inet\n", "exactly"},
        {"iface eth0 inet static extra\n", "exactly"},
        {"auto eth0\nauto usb0 eth0\n", "twice"},
        {"iface eth0 inet static\n\taddress\n", "without a value"},
        {std::string("iface eth0 inet static\n\taddress 1.2\0.3.4\n", 41), "NUL"},
    };
    for (const Case& refused : cases) {
        const std::string& text = refused.text;
        InterfacesFile file;
        std::string error;
        EXPECT_FALSE(file.Parse(text, error)) << text;
        EXPECT_NE(error.find(refused.reason), std::string::npos) << text << " -> " << error;
        // A refusal leaves no stanza behind, even when the faulty line comes after a valid "iface"
        // line.
        EXPECT_TRUE(file.stanzas.empty());
    }
    // The multi-valued names may repeat, also after renaming.
    InterfacesFile file;
    std::string error;
    EXPECT_TRUE(file.Parse("iface eth0 inet static\n\tup a\n\tpost-up b\n\tpre-up c\n\tpre-up d\n", error)) << error;
    EXPECT_EQ(file.stanzas[0].options.size(), 4u);
}

// Builds a stanza without the parser, so nothing renames or checks the options and a test can use
// values that a file might not allow.
InterfaceStanza Stanza(const std::string& method, std::vector<StanzaOption> options) {
    InterfaceStanza stanza;
    stanza.family = &InetFamily();
    stanza.method = FindMethod(InetFamily(), method);
    stanza.name = "eth0";
    stanza.options = std::move(options);
    return stanza;
}

TEST(InterfacesFileTest, ExpandsTemplates) {
    const InterfaceStanza stanza = Stanza("static", {{"address", "10.1.2.3"},
                                                      {"broadcast", "+"},
                                                      {"netmask", "255.255.255.0"},
                                                      {"hwaddress", "ether  00:11:22:33:44:55"}});
    struct Case {
        std::string commandTemplate;
        int result;
        const char* command;  // null: the executor is not called
    };
    const std::string deep = "[[[[[[[[[[[[[[[[[[[[x]]]]]]]]]]]]]]]]]]]]";
    // A missing variable removes the innermost optional section around it: "a[[ b[[ %missing%]]
    // c]]" keeps "a b c", but "a[[ b[[ c]] %missing%]]" keeps only "a". Outside a section it fails
    // the whole template. A route section dropped for lack of a gateway is a success with nothing
    // to run, whereas an empty template fails. The label falls back to the interface name, and a
    // shortened name such as %addr% finds the option it begins.
    const Case cases[] = {
        {"", 0, nullptr},
        {"ip addr add %address%/%bnmask%[[ broadcast %broadcast%]] dev %iface%[[ peer %pointopoint%]][[ label %label%]]",
         1, "ip addr add 10.1.2.3/24 broadcast + dev eth0 label eth0"},
        {"[[ip route add default via %gateway% dev %iface%[[ metric %metric%]]]]", 1, nullptr},
        {"a[[ b[[ %missing%]] c]]", 1, "a b c"},
        {"a[[ b[[ c]] %missing%]]", 1, "a"},
        {"%missing%", 0, nullptr},
        {"a %missing%", 0, nullptr},
        {"[[%missing%]]", 0, nullptr},
        {"[[ip %address%", 0, nullptr},
        {"ip %address", 0, nullptr},
        {"%hwaddress%", 1, "00:11:22:33:44:55"},
        {"%hw%", 1, "ether  00:11:22:33:44:55"},
        {"%addr%-%if%", 1, "10.1.2.3-eth0"},
        {"\\%iface\\% \\[[x\\]] a]]b \\", 1, "%iface% [[x]] a]]b \\"},
        {deep, 1, "[[x]]"},
    };
    for (const Case& expansion : cases) {
        std::vector<std::string> ran;
        const int result = ExpandAndRun(expansion.commandTemplate, stanza, [&](const std::string& command) {
            ran.push_back(command);
            return 1;
        });
        EXPECT_EQ(result, expansion.result) << expansion.commandTemplate;
        if (expansion.command == nullptr) {
            EXPECT_TRUE(ran.empty()) << expansion.commandTemplate;
        } else {
            // Comparing the whole list also checks that the executor ran exactly once.
            EXPECT_EQ(ran, std::vector<std::string>{expansion.command}) << expansion.commandTemplate;
        }
    }
    // The executor's failure is the result.
    EXPECT_EQ(ExpandAndRun("x", stanza, [](const std::string&) { return 0; }), 0);
    // Only 1 from the executor counts as success; other values do not pass through.
    EXPECT_EQ(ExpandAndRun("x", stanza, [](const std::string&) { return 2; }), 0);
}

TEST(InterfacesFileTest, PrefixLengthFromTheNetmask) {
    const struct {
        const char* netmask;
        const char* expanded;  // null: the variable counts as not found
    } cases[] = {
        {"255.255.255.0", "24"},       {"255.255.255.255", "32"},       {"128.0.0.0", "1"},
        {"255.0.255.0", "4294967295"}, {"not an address", "4294967295"}, {"0.0.0.0", nullptr},
    };
    for (const auto& mask : cases) {
        const InterfaceStanza stanza = Stanza("static", {{"netmask", mask.netmask}});
        std::string ran;
        const int result = ExpandAndRun("%bnmask%", stanza, [&](const std::string& command) {
            ran = command;
            return 1;
        });
        EXPECT_EQ(result, mask.expanded != nullptr ? 1 : 0) << mask.netmask;
        EXPECT_EQ(ran, mask.expanded != nullptr ? mask.expanded : "") << mask.netmask;
    }
    // A netmask of 0.0.0.0 makes the static up method's check fail.
    const InterfaceStanza stanza = Stanza("static", {{"address", "1.2.3.4"}, {"netmask", "0.0.0.0"}});
    // The address is present, so the missing prefix length alone makes the check fail.
    EXPECT_EQ(stanza.method->up(stanza, CheckCommand), 0);
}

TEST(InterfacesFileTest, EnvironmentEntries) {
    // Names are put in upper case, "-" becomes "_", and characters such as "!" and "." are
    // dropped, so "we!rd.name" gives WERDNAME. The value is copied unchanged, even with "=" or
    // "%s" in it.
    EXPECT_EQ(MakeEnvironmentEntry("IF_%s=%s", "hw-address", "ether 00:11"), "IF_HW_ADDRESS=ether 00:11");
    EXPECT_EQ(MakeEnvironmentEntry("IF_%s=%s", "we!rd.name", "a=b-c %s"), "IF_WERDNAME=a=b-c %s");
    EXPECT_EQ(MakeEnvironmentEntry("%s=%s", "PATH", "/bin"), "PATH=/bin");
    // A value of 300 characters has to arrive whole, which guards against a fixed buffer cutting
    // it short.
    const std::string longValue(300, 'v');
    EXPECT_EQ(MakeEnvironmentEntry("IF_%s=%s", "x", longValue), "IF_X=" + longValue);
    EXPECT_EQ(FormatDottedQuad(192, 168, 0, 255), "192.168.0.255");
}

}  // namespace

}  // namespace interfaces_file_test
