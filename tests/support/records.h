// Login-record files as test data: records to bytes and back.
#pragma once

#include <utmp.h>

#include <cstring>
#include <string>
#include <vector>

namespace korvind_test {

inline std::string as_bytes(const std::vector<struct utmp> &entries) {
    return std::string(reinterpret_cast<const char *>(entries.data()),
                       entries.size() * sizeof(struct utmp));
}

inline std::vector<struct utmp> as_entries(const std::string &bytes) {
    std::vector<struct utmp> entries(bytes.size() / sizeof(struct utmp));
    std::memcpy(entries.data(), bytes.data(), entries.size() * sizeof(struct utmp));
    return entries;
}

}  // namespace korvind_test
