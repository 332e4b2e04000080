// The login banner: host text and template expansion into banner_buf.
#pragma once

#include <array>

namespace korvind {

// The login banner the relay loop queues: the issue file, or else the system line.
inline constexpr const char *BANNER_TEMPLATE = "%i\r\n%s %r (%h) (%t)\r\n\r\n";

// Fills uname_info and banner_host from a host template (nullptr for none) and a host.
void prepare_banner_host(const char *host_template, const char *host);
// Expands template into banner_buf, from its start. Output stops at 1023 characters; the
// text stays terminated. Each call is an expansion of its own: nothing carries over.
void expand_banner(const char *banner_template);

// Test hooks: pieces of banner.cpp that only the tests reach from outside -------------
extern std::array<char, 32> banner_host;  // host text for %h, at most 31 characters

}  // namespace korvind
