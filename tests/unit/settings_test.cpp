// The settings file: what each key sets, the error of every kind of bad line (with the
// file and the line), and how a peer's address maps to the network it counts against.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "monitor/admission/admission.h"
#include "sandbox.h"

namespace korvind {
namespace {

// The bytes go straight into the Address without passing through address_of, so a mapped address
// given here would stay AF_INET6. Malformed text fails the running test but does not stop it.
Address v6(const char *text) {
    Address a;
    a.family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes), 1) << text;
    return a;
}

// Takes the path of a peer's socket address through address_of, the step that turns a mapped
// address into plain IPv4. Tests that depend on that conversion must build their address here and
// not with v6.
Address from_socket(const char *text, int family) {
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto &sin = reinterpret_cast<sockaddr_in &>(ss);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(4000);
        EXPECT_EQ(inet_pton(AF_INET, text, &sin.sin_addr), 1);
    } else {
        // Every family other than AF_INET lands here, so the text must then be IPv6; a mapped
        // address is passed as AF_INET6.
        auto &sin6 = reinterpret_cast<sockaddr_in6 &>(ss);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(4000);
        EXPECT_EQ(inet_pton(AF_INET6, text, &sin6.sin6_addr), 1);
    }
    std::uint16_t port = 0;
    const Address a = address_of(ss, &port);
    // The port went in through htons and must come back in host order, so 4000 is expected
    // whatever the machine's byte order.
    EXPECT_EQ(port, 4000);
    return a;
}

std::string text_of(const Network &n) {
    // The longest IPv6 text takes 46 bytes with its NUL, and "/128" adds four, so 80 leaves room
    // to spare.
    char text[80];
    network_text(n, text, sizeof text);
    return text;
}

TEST(Settings, CommentsAndBlankLinesLeaveTheDefaults) {
    Settings s;
    SettingsError err;
    // The last line is a setting behind a comment sign: if it were read as one,
    // sessions_per_network would be 2 below and not 8.
    ASSERT_TRUE(parse_settings("# all defaults\n\n   \t\n#sessions_per_network 2\n", "f", s, err))
        << err.text;
    EXPECT_EQ(s.sessions_per_network, 8u);
    EXPECT_EQ(s.ipv6_prefix, 64u);
    EXPECT_EQ(s.penalty_threshold, 3u);
    EXPECT_EQ(s.penalty_start_s, 30u);
    EXPECT_EQ(s.penalty_cap_s, 600u);
    EXPECT_EQ(s.penalty_window_s, 600u);
    EXPECT_EQ(s.exempt_count, 0u);
}

TEST(Settings, EveryKeySetsItsValueAndExemptLinesAddUp) {
    Settings s;
    SettingsError err;
    // The layouts vary on purpose: a comment after a value, a tab as separator, a CRLF line end,
    // and two networks on one exempt line.
    const char *text =
        "sessions_per_network 4   # per network\n"
        "ipv6_prefix\t56\r\n"
        "penalty_threshold 5\n"
        "penalty_start 10\n"
        "penalty_cap 40\n"
        "penalty_window 120\n"
        "exempt 192.0.2.0/24 2001:db8:5::/48\n"
        "exempt 198.51.100.7 ::ffff:203.0.113.0/120\n";
    ASSERT_TRUE(parse_settings(text, "f", s, err)) << err.text;
    EXPECT_EQ(s.sessions_per_network, 4u);
    EXPECT_EQ(s.ipv6_prefix, 56u);
    EXPECT_EQ(s.penalty_threshold, 5u);
    EXPECT_EQ(s.penalty_start_s, 10u);
    EXPECT_EQ(s.penalty_cap_s, 40u);
    EXPECT_EQ(s.penalty_window_s, 120u);
    // Two exempt lines with two networks each give four, kept in file order. The assertion stops
    // the test before entries that were not filled are read.
    ASSERT_EQ(s.exempt_count, 4u);
    EXPECT_EQ(text_of(s.exempt[0]), "192.0.2.0/24");
    EXPECT_EQ(text_of(s.exempt[1]), "2001:db8:5::/48");
    // An IPv4 address without a prefix stands for that one host, hence /32.
    EXPECT_EQ(text_of(s.exempt[2]), "198.51.100.7/32");
    // A mapped network is the IPv4 network it maps, as the peers' addresses are.
    EXPECT_EQ(text_of(s.exempt[3]), "203.0.113.0/24");
    EXPECT_TRUE(peer_exempt(from_socket("::ffff:203.0.113.9", AF_INET6), s));
    EXPECT_TRUE(peer_exempt(from_socket("192.0.2.200", AF_INET), s));
    EXPECT_TRUE(peer_exempt(v6("2001:db8:5:ffff::1"), s));
    // Differs from the exempt 2001:db8:5::/48 in the third group, which is still within the first
    // 48 bits.
    EXPECT_FALSE(peer_exempt(v6("2001:db8:6::1"), s));
    EXPECT_FALSE(peer_exempt(from_socket("198.51.100.8", AF_INET), s));
}

TEST(Settings, ABadFileLeavesTheSettingsAsTheyWere) {
    Settings s;
    SettingsError err;
    // The first line is good and the second is not. Values must therefore reach s only once the
    // whole text has passed, or the 2 would remain after the failure.
    EXPECT_FALSE(parse_settings("sessions_per_network 2\nbogus 1\n", "f", s, err));
    EXPECT_EQ(s.sessions_per_network, 8u);
}

// One row of the table below, holding a text with a fault in it and the message it must give.
struct BadLine {
    const char *text;
    const char *error;  // the whole error: file, line, what
};

class SettingsBadLine : public ::testing::TestWithParam<BadLine> {};

TEST_P(SettingsBadLine, NamesTheFileAndTheLine) {
    Settings s;
    SettingsError err;
    // The path is only a label for the message here; the text to parse comes from the row.
    EXPECT_FALSE(parse_settings(GetParam().text, "/etc/korvind/korvind.conf", s, err));
    EXPECT_STREQ(err.text, GetParam().error);
}

const BadLine kBadLines[] = {
    {"# fine\nsessions 8\n", "/etc/korvind/korvind.conf:2: unknown key \"sessions\""},
    {"sessions_per_network\n",
     "/etc/korvind/korvind.conf:1: \"sessions_per_network\" without a value"},
    {"\n\nipv6_prefix 64 48\n", "/etc/korvind/korvind.conf:3: \"ipv6_prefix\" takes one value"},
    {"ipv6_prefix 0\n",
     "/etc/korvind/korvind.conf:1: ipv6_prefix: \"0\" is not a whole number from 1 to 128"},
    {"ipv6_prefix 129\n",
     "/etc/korvind/korvind.conf:1: ipv6_prefix: \"129\" is not a whole number from 1 to 128"},
    {"penalty_start -5\n",
     "/etc/korvind/korvind.conf:1: penalty_start: \"-5\" is not a whole number from 1 to 86400"},
    {"penalty_window 10m\n",
     "/etc/korvind/korvind.conf:1: penalty_window: \"10m\" is not a whole number from 1 to 86400"},
    {"sessions_per_network 99999999999\n",
     "/etc/korvind/korvind.conf:1: sessions_per_network: \"99999999999\" is not a whole number "
     "from 0 to 1024"},
    {"penalty_cap 60\npenalty_threshold 2\npenalty_cap 90\n",
     "/etc/korvind/korvind.conf:3: \"penalty_cap\" given again (first at line 1)"},
    {"penalty_start 100\npenalty_cap 50\n",
     "/etc/korvind/korvind.conf:2: penalty_cap is less than penalty_start"},
    {"exempt 10.0.0.0/33\n",
     "/etc/korvind/korvind.conf:1: \"10.0.0.0/33\" is not a network (ADDRESS or ADDRESS/PREFIX)"},
    {"exempt 2001:db8::/64 host.example\n",
     "/etc/korvind/korvind.conf:1: \"host.example\" is not a network (ADDRESS or "
     "ADDRESS/PREFIX)"},
    {"exempt 10.0.0.0/\n",
     "/etc/korvind/korvind.conf:1: \"10.0.0.0/\" is not a network (ADDRESS or ADDRESS/PREFIX)"},
    {"exempt\n", "/etc/korvind/korvind.conf:1: \"exempt\" without a value"},
};
INSTANTIATE_TEST_SUITE_P(Table, SettingsBadLine, ::testing::ValuesIn(kBadLines));

TEST(Settings, NulByteAndLongLinesAndTooManyNetworksAreRefused) {
    Settings s;
    SettingsError err;
    using namespace std::string_literals;
    // The s suffix keeps the length of the literal; as a plain C string it would end after "48"
    // and be a valid file.
    EXPECT_FALSE(parse_settings("# x\nipv6_prefix 48\0 junk\n"s, "f", s, err));
    EXPECT_STREQ(err.text, "f:2: NUL byte in the line");
    // A comment is held to the length limit as well: this one has 602 bytes.
    EXPECT_FALSE(parse_settings("# " + std::string(600, 'x') + "\n", "f", s, err));
    EXPECT_STREQ(err.text, "f:1: line longer than 512 bytes");
    std::string many;
    for (int i = 0; i < 33; ++i) many += "exempt 10.0." + std::to_string(i) + ".0/24\n";
    EXPECT_FALSE(parse_settings(many, "f", s, err));
    EXPECT_STREQ(err.text, "f:33: more than 32 exempt networks");
}

TEST(Settings, LoadReadsTheFileAndAMissingOneIsTheDefaults) {
    const std::string dir = korvind_test::make_temp_dir("settings");
    Settings s;
    SettingsError err;
    EXPECT_TRUE(load_settings((dir + "/none.conf").c_str(), s, err));
    EXPECT_EQ(s.sessions_per_network, 8u);

    ASSERT_TRUE(korvind_test::write_file(dir + "/k.conf", "sessions_per_network 3\n"));
    EXPECT_TRUE(load_settings((dir + "/k.conf").c_str(), s, err)) << err.text;
    EXPECT_EQ(s.sessions_per_network, 3u);

    ASSERT_TRUE(korvind_test::write_file(dir + "/bad.conf", "\n\nipv6_prefix x\n"));
    EXPECT_FALSE(load_settings((dir + "/bad.conf").c_str(), s, err));
    EXPECT_EQ(std::string(err.text),
              dir + "/bad.conf:3: ipv6_prefix: \"x\" is not a whole number from 1 to 128");

    // Bounded: a huge file is refused whole, not read to its end.
    ASSERT_TRUE(korvind_test::write_file(dir + "/big.conf", std::string(70000, '#')));
    // The 70000 bytes are also one line far over 512 bytes, so this message shows that the size is
    // checked before any line is parsed.
    EXPECT_FALSE(load_settings((dir + "/big.conf").c_str(), s, err));
    EXPECT_NE(std::string(err.text).find("larger than 65536 bytes"), std::string::npos) << err.text;

    // Unlike a missing file, a path that exists but cannot be read as a file is an error, and the
    // message carries the system's reason.
    EXPECT_FALSE(load_settings(dir.c_str(), s, err));  // a directory
    EXPECT_NE(std::string(err.text).find("Is a directory"), std::string::npos) << err.text;
}

TEST(PeerNetwork, IPv6CountsByPrefixAndIPv4ByAddressMappedOrNot) {
    Settings s;
    EXPECT_EQ(text_of(peer_network(v6("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), s)),
              "2001:db8:1:2::/64");
    EXPECT_EQ(peer_network(v6("2001:db8:1:2::1"), s), peer_network(v6("2001:db8:1:2:ffff::9"), s));
    EXPECT_NE(peer_network(v6("2001:db8:1:2::1"), s), peer_network(v6("2001:db8:1:3::1"), s));
    s.ipv6_prefix = 56;
    // With 56 bits only the high byte of the fourth group counts: 0x0002 and 0x00ff both have 00
    // there.
    EXPECT_EQ(peer_network(v6("2001:db8:1:2::1"), s), peer_network(v6("2001:db8:1:ff::1"), s));
    // 0x02ab keeps its high byte 02 and loses ab, which gives 200.
    EXPECT_EQ(text_of(peer_network(v6("2001:db8:1:2ab::1"), s)), "2001:db8:1:200::/56");
    s.ipv6_prefix = 61;  // not on a byte boundary
    // 61 bits leave 13 of the fourth group, so its last three bits are cleared: 0xf becomes 0x8.
    EXPECT_EQ(text_of(peer_network(v6("2001:db8:1:f::1"), s)), "2001:db8:1:8::/61");

    const Address mapped = from_socket("::ffff:192.0.2.1", AF_INET6);
    const Address plain = from_socket("192.0.2.1", AF_INET);
    EXPECT_EQ(mapped, plain);
    EXPECT_EQ(mapped.family, AF_INET);
    // ipv6_prefix is still 61 at this point and has no effect on an IPv4 peer, which counts as a
    // single host.
    EXPECT_EQ(text_of(peer_network(mapped, s)), "192.0.2.1/32");
    EXPECT_NE(peer_network(plain, s), peer_network(from_socket("192.0.2.2", AF_INET), s));
}

}  // namespace
}  // namespace korvind
