// The settings file: one "key value" per line, '#' to the end of a line a comment. Read
// by the monitor at every connection, before anything of the client; a line it cannot
// take refuses the start with the file's name and the line's number, so a typo in a
// limit never goes unnoticed as a silent default.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "monitor/admission/admission.h"

namespace korvind {

namespace {

// string_view::substr throws for a position past the end, which would link the C++
// runtime library into the daemon for its exception (0.6 ms more to the first byte of every
// session, measured): this one clamps instead.
std::string_view part(std::string_view text, std::size_t from,
                      std::size_t count = std::string_view::npos) {
    if (from > text.size()) from = text.size();
    return std::string_view(text.data() + from, std::min(count, text.size() - from));
}

constexpr std::uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

unsigned family_bits(std::uint8_t family) { return family == AF_INET ? 32 : 128; }

struct Error {
    SettingsError &err;
    const char *file;
    std::size_t line;
};

bool fail(const Error &e, const char *what) {
    (void)std::snprintf(e.err.text, sizeof e.err.text, "%s:%zu: %s", e.file, e.line, what);
    return false;
}

// The file's own word in an error: at most one line of it.
int shown(std::string_view word) {
    return static_cast<int>(std::min(word.size(), SETTINGS_MAX_LINE));
}

using What = char[SETTINGS_MAX_LINE + 128];

bool parse_number(std::string_view word, unsigned low, unsigned high, unsigned &out) {
    if (word.empty() || word.size() > 9) return false;
    unsigned value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < low || value > high) return false;
    out = value;
    return true;
}

// "192.0.2.0/24", "2001:db8::/48", an address alone (the whole address). Bits past the
// prefix are cleared; a mapped IPv4 network is the IPv4 network it maps.
bool parse_network(std::string_view word, Network &out) {
    char text[INET6_ADDRSTRLEN + 8];
    if (word.size() >= sizeof text) return false;
    std::memcpy(text, word.data(), word.size());
    text[word.size()] = '\0';
    char *slash = std::strchr(text, '/');
    if (slash != nullptr) *slash = '\0';
    Address a;
    unsigned bits = 0;
    if (inet_pton(AF_INET, text, a.bytes) == 1) {
        a.family = AF_INET;
        bits = 32;
    } else if (inet_pton(AF_INET6, text, a.bytes) == 1) {
        a.family = AF_INET6;
        bits = 128;
    } else {
        return false;
    }
    unsigned prefix = bits;
    if (slash != nullptr && !parse_number(std::string_view(slash + 1), 0, bits, prefix))
        return false;
    if (a.family == AF_INET6 && std::memcmp(a.bytes, MAPPED_PREFIX, 12) == 0 && prefix >= 96) {
        std::memmove(a.bytes, a.bytes + 12, 4);
        std::memset(a.bytes + 4, 0, 12);
        a.family = AF_INET;
        prefix -= 96;
    }
    out = network_of(a, prefix);
    return true;
}

// The words of a line, comment cut, at most max of them; false when there are more.
std::size_t split_words(std::string_view line, std::string_view *words, std::size_t max,
                        bool &too_many) {
    if (const auto hash = line.find('#'); hash != std::string_view::npos)
        line = part(line, 0, hash);
    std::size_t count = 0;
    too_many = false;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
        if (at == line.size()) break;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r')
            ++end;
        if (count == max) {
            too_many = true;
            break;
        }
        words[count++] = part(line, at, end - at);
        at = end;
    }
    return count;
}

struct NumberKey {
    std::string_view name;
    unsigned Settings::*field;
    unsigned low, high;
};
constexpr NumberKey NUMBER_KEYS[] = {
    {"sessions_per_network", &Settings::sessions_per_network, 0, SESSION_SLOTS},
    {"ipv6_prefix", &Settings::ipv6_prefix, 1, 128},
    {"penalty_threshold", &Settings::penalty_threshold, 0, 1000},
    {"penalty_start", &Settings::penalty_start_s, 1, 86400},
    {"penalty_cap", &Settings::penalty_cap_s, 1, 86400},
    {"penalty_window", &Settings::penalty_window_s, 1, 86400},
};
constexpr std::size_t KEY_COUNT = std::size(NUMBER_KEYS) + 1;  // and "exempt"
constexpr std::size_t EXEMPT_KEY = std::size(NUMBER_KEYS);

}  // namespace

Network network_of(const Address &address, unsigned prefix) {
    Network n;
    n.family = address.family;
    const unsigned bits = std::min(prefix, family_bits(address.family));
    n.prefix = static_cast<std::uint8_t>(bits);
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned first = i * 8;
        if (first + 8 <= bits)
            n.bytes[i] = address.bytes[i];
        else if (first < bits)
            n.bytes[i] = static_cast<std::uint8_t>(address.bytes[i] & (0xff00u >> (bits - first)));
    }
    return n;
}

bool network_contains(const Network &network, const Address &address) {
    return address.family == network.family && network_of(address, network.prefix) == network;
}

Address address_of(const struct sockaddr_storage &peer, std::uint16_t *port) {
    Address a;
    std::uint16_t p = 0;
    if (peer.ss_family == AF_INET) {
        const auto &sin = reinterpret_cast<const struct sockaddr_in &>(peer);
        a.family = AF_INET;
        std::memcpy(a.bytes, &sin.sin_addr, 4);
        p = ntohs(sin.sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto &sin6 = reinterpret_cast<const struct sockaddr_in6 &>(peer);
        p = ntohs(sin6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
            a.family = AF_INET;
            std::memcpy(a.bytes, sin6.sin6_addr.s6_addr + 12, 4);
        } else {
            a.family = AF_INET6;
            std::memcpy(a.bytes, &sin6.sin6_addr, 16);
        }
    }
    if (port != nullptr) *port = p;
    return a;
}

void address_text(const Address &address, char *text, std::size_t size) {
    if (address.family != AF_INET && address.family != AF_INET6) {
        (void)std::snprintf(text, size, "unknown");
        return;
    }
    if (inet_ntop(address.family, address.bytes, text, static_cast<socklen_t>(size)) == nullptr)
        (void)std::snprintf(text, size, "unknown");
}

void network_text(const Network &network, char *text, std::size_t size) {
    Address a;
    a.family = network.family;
    std::memcpy(a.bytes, network.bytes, 16);
    char address[INET6_ADDRSTRLEN];
    address_text(a, address, sizeof address);
    (void)std::snprintf(text, size, "%s/%u", address, network.prefix);
}

Network peer_network(const Address &address, const Settings &settings) {
    return network_of(address, address.family == AF_INET ? 32 : settings.ipv6_prefix);
}

bool peer_exempt(const Address &address, const Settings &settings) {
    for (std::size_t i = 0; i < settings.exempt_count; ++i)
        if (network_contains(settings.exempt[i], address)) return true;
    return false;
}

bool parse_settings(std::string_view text, const char *file_name, Settings &out,
                    SettingsError &err) {
    Settings s = out;
    std::size_t seen_at[KEY_COUNT] = {};
    Error e{err, file_name, 0};
    while (!text.empty()) {
        ++e.line;
        const auto newline = text.find('\n');
        const std::string_view line = part(text, 0, newline);
        text = newline == std::string_view::npos ? std::string_view() : part(text, newline + 1);
        if (line.size() > SETTINGS_MAX_LINE) return fail(e, "line longer than 512 bytes");
        if (line.find('\0') != std::string_view::npos) return fail(e, "NUL byte in the line");
        std::string_view words[MAX_EXEMPT + 1];
        bool too_many = false;
        const std::size_t count = split_words(line, words, std::size(words), too_many);
        if (count == 0) continue;
        const std::string_view key = words[0];
        std::size_t k = 0;
        while (k < std::size(NUMBER_KEYS) && NUMBER_KEYS[k].name != key) ++k;
        What what;
        if (k == std::size(NUMBER_KEYS) && key != "exempt") {
            (void)std::snprintf(what, sizeof what, "unknown key \"%.*s\"", shown(key), key.data());
            return fail(e, what);
        }
        if (count == 1) {
            (void)std::snprintf(what, sizeof what, "\"%.*s\" without a value", shown(key),
                                key.data());
            return fail(e, what);
        }
        if (k == EXEMPT_KEY) {
            if (too_many) return fail(e, "more than 32 exempt networks");
            for (std::size_t w = 1; w < count; ++w) {
                if (s.exempt_count == MAX_EXEMPT) return fail(e, "more than 32 exempt networks");
                if (!parse_network(words[w], s.exempt[s.exempt_count])) {
                    (void)std::snprintf(what, sizeof what,
                                        "\"%.*s\" is not a network (ADDRESS or ADDRESS/PREFIX)",
                                        shown(words[w]), words[w].data());
                    return fail(e, what);
                }
                ++s.exempt_count;
            }
            seen_at[k] = e.line;
            continue;
        }
        if (seen_at[k] != 0) {
            (void)std::snprintf(what, sizeof what, "\"%.*s\" given again (first at line %zu)",
                                shown(key), key.data(), seen_at[k]);
            return fail(e, what);
        }
        if (count > 2) {
            (void)std::snprintf(what, sizeof what, "\"%.*s\" takes one value", shown(key),
                                key.data());
            return fail(e, what);
        }
        const NumberKey &nk = NUMBER_KEYS[k];
        if (!parse_number(words[1], nk.low, nk.high, s.*nk.field)) {
            (void)std::snprintf(what, sizeof what,
                                "%.*s: \"%.*s\" is not a whole number from %u to %u", shown(key),
                                key.data(), shown(words[1]), words[1].data(), nk.low, nk.high);
            return fail(e, what);
        }
        seen_at[k] = e.line;
    }
    if (s.penalty_cap_s < s.penalty_start_s) {
        e.line = std::max(seen_at[3], seen_at[4]);
        if (e.line == 0) e.line = 1;
        return fail(e, "penalty_cap is less than penalty_start");
    }
    out = s;
    return true;
}

bool load_settings(const char *path, Settings &out, SettingsError &err) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        (void)std::snprintf(err.text, sizeof err.text, "%s: %s", path, std::strerror(errno));
        return false;
    }
    static char buffer[SETTINGS_MAX_BYTES + 1];
    std::size_t length = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer + length, sizeof buffer - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            (void)std::snprintf(err.text, sizeof err.text, "%s: %s", path, std::strerror(errno));
            close(fd);
            return false;
        }
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
        if (length == sizeof buffer) break;
    }
    close(fd);
    if (length > SETTINGS_MAX_BYTES) {
        (void)std::snprintf(err.text, sizeof err.text, "%s: larger than %zu bytes", path,
                            SETTINGS_MAX_BYTES);
        return false;
    }
    return parse_settings(std::string_view(buffer, length), path, out, err);
}

}  // namespace korvind
