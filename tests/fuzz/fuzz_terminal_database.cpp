// Fuzz target of the terminal database's content: a terminfo entry file of the input's
// making, in a fixture directory the lookup is pointed at (TERMINFO), read through the
// daemon's own lookup, under the rule terminal-type discovery applies to a client's name:
// a name outside the letters, digits and "-._+" is refused without a lookup; otherwise
// the database's answer counts, 1 for an entry, 0 for none, and -1 (no database) cannot
// happen while the fixture directory is there.
//
// The entry file is written for every name a file can have, the refused ones included,
// so that a lookup the rule should have stopped finds it.
//
// Input: byte 0 holds the FLAG_ bits, byte 1 the length of the name (up to 31), then the
// name's bytes, then the entry. In raw mode the entry is the file's bytes with their magic
// number broken, so no entry; structured mode builds a well-formed entry (legacy or
// 32-bit numbers format) from them, which must be found.
//
// The library keeps the last entry it read and reuses it for the same name without
// reading the file again, so every input's name gets a suffix of its own ("-N"), which
// keeps an acceptable name acceptable and an unacceptable one unacceptable.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/channel.h"
#include "common/common.h"
#include "connection.h"
#include "monitor/platform/platform.h"
#include "monitor/startup/startup.h"
#include "network/child/child.h"
#include "network/terminal/terminal.h"

#if defined(__SANITIZE_ADDRESS__)
#define KORVIND_FUZZ_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVIND_FUZZ_LSAN 1
#endif
#endif
#ifdef KORVIND_FUZZ_LSAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace korvind;
using korvind_fuzz::fail;

// From the terminfo library (term.h, whose macros would clash with names here).
extern "C" struct term *set_curterm(struct term *terminal);

namespace {

constexpr std::uint8_t FLAG_STRUCTURED = 0x01;    // build a well-formed entry
constexpr std::uint8_t FLAG_WIDE_NUMBERS = 0x02;  // structured: the 32-bit numbers format
constexpr std::uint8_t FLAG_NO_FILE = 0x04;       // the file is not written: no entry
constexpr std::uint8_t FLAG_OTHER_NAME = 0x08;    // a name beside the file's is looked up

constexpr std::uint16_t MAGIC_LEGACY = 0432;
constexpr std::uint16_t MAGIC_WIDE = 01036;
// The standard capabilities a well-formed entry may hold, and the one boolean that makes
// the library refuse an entry (generic_type, "gn") unless it can address the cursor.
constexpr std::size_t BOOLEANS = 44, NUMBERS = 39, STRINGS = 414;
constexpr std::size_t GENERIC_TYPE = 6;

std::string fixture_dir;
unsigned long input_count = 0;

// The characters terminal-type discovery lets through to the database.
bool acceptable(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '.' && c != '_' && c != '+') return false;
    }
    return true;
}

// The fixture goes with the process: the entry files are removed after each lookup,
// their first-letter directories here.
void remove_fixture() {
    std::error_code ec;
    std::filesystem::remove_all(fixture_dir, ec);
}

void set_up_fixture() {
    if (!fixture_dir.empty()) return;
    char dir[] = "/tmp/korvind-fuzz-terminfo-XXXXXX";
    if (mkdtemp(dir) == nullptr) fail("mkdtemp: %m");
    fixture_dir = dir;
    std::atexit(remove_fixture);
    if (setenv("TERMINFO", dir, 1) != 0) fail("setenv: %m");
    // Only the fixture and the system's own database are searched.
    (void)unsetenv("TERMINFO_DIRS");
    (void)unsetenv("TERMCAP");
    (void)setenv("HOME", dir, 1);
}

class Input {
  public:
    explicit Input(std::string_view bytes) : bytes_(bytes) {}
    std::uint8_t byte() {
        if (next_ >= bytes_.size()) return 0;
        return static_cast<std::uint8_t>(bytes_[next_++]);
    }
    std::string_view take(std::size_t n) {
        const std::string_view part = bytes_.substr(std::min(next_, bytes_.size()), n);
        next_ += part.size();
        return part;
    }
    std::string_view rest() { return take(bytes_.size()); }

  private:
    std::string_view bytes_;
    std::size_t next_ = 0;
};

void put16(std::string &out, int value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

// A well-formed entry (term(5)): the header, the names, the booleans, a pad byte to an
// even offset, the numbers, the string offsets and the string table, every count within
// the standard capabilities and every offset inside the table.
std::string structured_entry(const std::string &name, bool wide, Input &in) {
    const std::size_t booleans = in.byte() % (BOOLEANS + 1);
    const std::size_t numbers = in.byte() % (NUMBERS + 1);
    const std::size_t strings = (in.byte() | (in.byte() << 8)) % (STRINGS + 1);
    std::string names = name + "|fuzz entry";
    names += '\0';

    std::string table, offsets;
    for (std::size_t i = 0; i < strings; ++i) {
        const std::uint8_t kind = in.byte();
        if (kind < 0x80) {
            put16(offsets, kind & 1 ? -2 : -1);  // cancelled or absent
            continue;
        }
        put16(offsets, static_cast<int>(table.size()));
        for (char c : in.take(kind & 0x0f))
            if (c != '\0') table += c;
        table += '\0';
    }
    if (table.size() > 0x7fff) fail("string table of %zu bytes", table.size());

    std::string out;
    put16(out, wide ? MAGIC_WIDE : MAGIC_LEGACY);
    put16(out, static_cast<int>(names.size()));
    put16(out, static_cast<int>(booleans));
    put16(out, static_cast<int>(numbers));
    put16(out, static_cast<int>(strings));
    put16(out, static_cast<int>(table.size()));
    out += names;
    for (std::size_t i = 0; i < booleans; ++i)
        out += static_cast<char>(i == GENERIC_TYPE ? 0 : in.byte() & 1);
    if (out.size() % 2 != 0) out += '\0';
    for (std::size_t i = 0; i < numbers; ++i) {
        const int value = in.byte() < 0x40 ? -1 : (in.byte() | (in.byte() << 8)) & 0x7fff;
        put16(out, value);
        if (wide) put16(out, value < 0 ? -1 : 0);
    }
    return out + offsets + table;
}

void write_file(const std::string &path, std::string_view content) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) fail("fopen %s: %m", path.c_str());
    if (std::fwrite(content.data(), 1, content.size(), f) != content.size() || std::fclose(f) != 0)
        fail("write %s: %m", path.c_str());
}

// A raw file is never a terminfo entry: its magic number, when it has one, is broken.
// Beyond the header the reading is the library's, and only root writes the database:
// a malformed entry with a valid header is no input a client controls (the library of
// Debian 12, ncurses 6.4, frees a block twice on one of them).
std::string raw_entry(std::string_view bytes) {
    std::string entry(bytes);
    if (entry.size() >= 2) {
        const int magic =
            static_cast<std::uint8_t>(entry[0]) | (static_cast<std::uint8_t>(entry[1]) << 8);
        if (magic == MAGIC_LEGACY || magic == MAGIC_WIDE)
            entry[1] = static_cast<char>(entry[1] ^ 0x40);
    }
    return entry;
}

// Whether the system's own database has an entry file of this name.
bool in_system_database(const std::string &name) {
    for (const char *dir : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) {
        const std::string path = std::string(dir) + "/" + name[0] + "/" + name;
        if (access(path.c_str(), R_OK) == 0) return true;
    }
    return false;
}

// The daemon's reading of a client's name: refused by the rule, else the database.
int lookup(const std::string &name) {
    if (!terminal_name_acceptable(name.c_str())) return 0;
#ifdef KORVIND_FUZZ_LSAN
    // The library keeps the last entry it read (see below) until the process ends.
    const __lsan::ScopedDisabler library_keeps_entries;
#endif
    return terminal_database_entry(name.c_str()) != 0 ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    set_up_fixture();
    Input in(std::string_view(reinterpret_cast<const char *>(data), size));
    const std::uint8_t flags = in.byte();
    const std::size_t name_length = in.byte() % 32;
    const std::string base(in.take(name_length));
    // A NUL ends the name the daemon sees.
    const std::string shown = base.substr(0, base.find('\0'));
    // "." and ".." name directories, never an entry: they keep no suffix.
    const bool dots = shown == "." || shown == "..";
    const std::string name = dots ? shown : shown + "-" + std::to_string(++input_count);
    const std::string looked_up = (flags & FLAG_OTHER_NAME) ? name + "-x" : name;

    // The file is there for any name a file can have, so a name the rule refuses would
    // be found if it were looked up.
    const bool file_written =
        !(flags & FLAG_NO_FILE) && !dots && !name.empty() && name.find('/') == std::string::npos;
    const bool structured = (flags & FLAG_STRUCTURED) != 0;
    std::string entry;
    std::string path;
    if (file_written) {
        entry = structured ? structured_entry(name, (flags & FLAG_WIDE_NUMBERS) != 0, in)
                           : raw_entry(in.rest());
        const std::string sub = fixture_dir + "/" + name[0];
        if (mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir %s: %m", sub.c_str());
        path = sub + "/" + name;
        write_file(path, entry);
    }

    const int got = lookup(looked_up);
    // The library keeps the entry it read as its current terminal, and the next lookup
    // frees the one before only when it is no longer current; else it is lost: a few in
    // a session, millions here (2 GB within 5 minutes). With no current terminal, the
    // next lookup frees it.
    (void)set_curterm(nullptr);
    if (path.size() > 0 && unlink(path.c_str()) != 0) fail("unlink %s: %m", path.c_str());

    // The reference: what the rules say the answer is.
    if (!acceptable(looked_up)) {
        if (got != 0)
            fail("the name \"%s\" is refused by the rule, and was found", looked_up.c_str());
        return 0;
    }
    if (looked_up != name || !file_written) {
        const int want = !dots && in_system_database(looked_up) ? 1 : 0;
        if (got != want)
            fail("no fixture entry for \"%s\": %d, the reference %d", looked_up.c_str(), got, want);
        return 0;
    }
    if (structured && got != 1)
        fail("the well-formed entry \"%s\" (%zu bytes) was not found", name.c_str(), entry.size());
    if (!structured && got != 0)
        fail("a file of %zu bytes without a terminfo header was taken for an entry", entry.size());
    return 0;
}
