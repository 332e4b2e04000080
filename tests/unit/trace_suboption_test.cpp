// The decoded trace of suboptions: exact texts, bounds of the input, and long texts that
// must reach the client whole lines at a time without passing net_out's capacity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "network/relay/relay.h"
#include "network/session/state.h"
#include "network/trace/trace.h"
#include "queue_view.h"

namespace {

using namespace korvind;

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t IAC_ = 255, SE_ = 240, SB_ = 250, WILL_ = 251, WONT_ = 252, DO_ = 253;

std::string queued() { return korvind_test::unsent_text(net_out); }

// Runs the decoder on a heap copy of exactly the block and returns the text it queued.
std::string decoded(int direction, const Bytes &block) {
    net_out.clear();
    auto copy = std::make_unique<std::uint8_t[]>(block.size());
    std::copy(block.begin(), block.end(), copy.get());
    trace_suboption(direction, copy.get(), static_cast<int>(block.size()));
    return queued();
}

Bytes received(Bytes body) {
    body.push_back(IAC_);
    body.push_back(SE_);
    return body;
}

class TraceSuboption : public ::testing::Test {
  protected:
    void SetUp() override { diag_flags = DIAG_OPTIONS; }
};

TEST_F(TraceSuboption, DecodesEachOption) {
    const std::string recv = "kv: recv suboption ";
    struct Case {
        int direction;
        Bytes block;
        std::string text;
    };
    const Case cases[] = {
        // Header, terminator and empty blocks.
        {'<', {IAC_, SE_}, recv + "(Empty suboption??\?)"},
        {'<', {24}, recv + "(Empty suboption??\?)"},
        {'<',
         {24, 1, IAC_, 241},
         recv + "(terminated by IAC NOP, not IAC SE!) TERMINAL-TYPE SEND\r\n"},
        {'<',
         {24, 1, 100, 39},
         recv + "(terminated by 100 39, not IAC SE!) TERMINAL-TYPE SEND\r\n"},
        {'>', received({24, 1}), "kv: send suboption TERMINAL-TYPE SEND\r\n"},
        {0x100 + '<', received({24, 1}), recv + "TERMINAL-TYPE SEND\r\n"},
        {0, {31, 0, 80, 0, 24}, "NAWS 0 80 (80) 0 24 (24)\r\n"},
        // Fallback decoding.
        {'<', received({200, 1, 2}), recv + "200 (unknown) 1 2\r\n"},
        {'<', received({0, 5}), recv + "BINARY (unknown) 5\r\n"},
        {'<', received({IAC_, 1}), recv + "255 (unknown) 1\r\n"},
        // NAWS.
        {'<', received({31, 0, 80, 0, 24}), recv + "NAWS 0 80 (80) 0 24 (24)\r\n"},
        {'<', received({31}), recv + "NAWS (empty suboption??\?)\r\n"},
        {'<', received({31, 5}), recv + "NAWS ?5?\r\n"},
        {'<', received({31, 0, 80}), recv + "NAWS 0 80 (80)\r\n"},
        {'<', received({31, 0, 80, 1}), recv + "NAWS 0 80 (80) ?1?\r\n"},
        {'<', received({31, 1, 0, 0, 24, 9}), recv + "NAWS 1 0 (256) 0 24 (24) ?9?\r\n"},
        // TERMINAL-TYPE and X-DISPLAY-LOCATION.
        {'<', received({24, 0, 'V', 'T', '1', '0', '0'}), recv + "TERMINAL-TYPE IS \"VT100\"\r\n"},
        {'<', received({24, 0, 'a', 0, 'b'}), recv + "TERMINAL-TYPE IS \"a\"\r\n"},
        {'<', received({24}), recv + "TERMINAL-TYPE (empty suboption??\?)\r\n"},
        {'<', received({35, 0, 'h', ':', '0'}), recv + "X-DISPLAY-LOCATION IS \"h:0\"\r\n"},
        {'<', received({35, 26}), recv + "X-DISPLAY-LOCATION - unknown qualifier 26 (0x1a).\r\n"},
        // TERMINAL-SPEED and TOGGLE-FLOW-CONTROL.
        {'<', received({32, 0, '9', '6', '0', '0', ',', '9', '6', '0', '0'}),
         recv + "TERMINAL-SPEED IS 9600,9600\r\n"},
        {'<', received({32}), recv + "TERMINAL-SPEED (empty suboption??\?)\r\n"},
        {'<', received({32, 1, 5}), recv + "TERMINAL-SPEED SEND ?5?\r\n"},
        {'<', received({32, 4, 6}), recv + "TERMINAL-SPEED 4 (unknown) ?6?\r\n"},
        {'<', received({33, 0}), recv + "TOGGLE-FLOW-CONTROL OFF\r\n"},
        {'<', received({33, 1, 9}), recv + "TOGGLE-FLOW-CONTROL ON ?9?\r\n"},
        {'<', received({33, 7}), recv + "TOGGLE-FLOW-CONTROL 7 (unknown)\r\n"},
        {'<', received({33}), recv + "TOGGLE-FLOW-CONTROL (empty suboption??\?)\r\n"},
        // LINEMODE.
        {'<', received({34}), recv + "LINEMODE  (empty suboption??\?)\r\n"},
        {'<', received({34, 1}), recv + "LINEMODE MODE (no mode??\?)\r\n"},
        {'<', received({34, 1, 0}), recv + "LINEMODE MODE 0\r\n"},
        {'<', received({34, 1, 0x09}), recv + "LINEMODE MODE EDIT|SOFT_TAB (0x9)\r\n"},
        {'<', received({34, 1, 0x17, 5}),
         recv + "LINEMODE MODE EDIT|TRAPSIG|LIT_ECHO|ACK (0x17) ?0x5?\r\n"},
        {'<', received({34, 1, 0x43}), recv + "LINEMODE MODE EDIT|TRAPSIG (0x43)\r\n"},
        {'<', received({34, 1, 0x40}), recv + "LINEMODE MODE 0 (0x40)\r\n"},
        {'<', received({34, 3, 18, 0x83, 3, 3, 0x06, 127, 19, 0x62, 255, 255, 1}),
         recv + "LINEMODE SLC FORW2 DEFAULT|ACK 3; IP VARIABLE(0x6) 127; "
                "19 VARIABLE|FLUSHIN|FLUSHOUT 255; ?1?\r\n"},
        {'<', received({34, 3, 0, 0, 0, 5, 1}), recv + "LINEMODE SLC 0 NOSUPPORT 0; ?5? ?1?\r\n"},
        {'<', received({34, DO_, 2, 0xff, 0x0a}), recv + "LINEMODE DO Forward Mask ff a\r\n"},
        {'<', received({34, WILL_}), recv + "LINEMODE WILL (no option??\?)\r\n"},
        {'<', received({34, WONT_, 7, 1}), recv + "LINEMODE WONT 7 (unknown) 1\r\n"},
        {'<', received({34, 9, 1}), recv + "LINEMODE 9 (unknown) 1\r\n"},
        // ENVIRON.
        {'<', received({36, 0, 1, 'U', 'S', 'E', 'R', 0, 'j', 'o', 'e'}),
         recv + "ENVIRON IS VAR \"USER\" VALUE \"joe\"\r\n"},
        {'<', received({36, 0, 1, 'A', '"', 'B', 3, 0}),
         recv + "ENVIRON IS VAR \"A\" 042 \"B\" 003 VALUE \r\n"},
        {'<', received({36, 1, 1, 'U'}), recv + "ENVIRON SEND 001 \"U\"\r\n"},
        {'<', received({36, 2, 2, 'x', 200}), recv + "ENVIRON INFO ESC \"x\" 310 \r\n"},
        {'<', received({36, 5, 1}), recv + "ENVIRON \r\n"},
        {'<', received({36}), recv + "ENVIRON (empty suboption??\?)\r\n"},
        // STATUS.
        {'>', received({5, 0, WILL_, 1, DO_, 3, SB_, 31, 0, 80, 0, 24, SE_}),
         "kv: send suboption STATUS IS\r\n WILL ECHO\r\n DO SUPPRESS GO AHEAD\r\n"
         " SB NAWS 0 80 (80) 0 24 (24)\r\n SE\r\n\r\n"},
        {'<', received({5, 1, 7}), recv + "STATUS SEND ?7?\r\n"},
        {'<', received({5, 3}), recv + "STATUS 3 (unknown)\r\n"},
        {'<', received({5}), recv + "STATUS (empty suboption??\?)\r\n"},
        {'<', received({5, 0, WILL_, 200, 77}), recv + "STATUS IS\r\n WILL 200\r\n 77\r\n"},
        {'<', received({5, 0, SB_, 200, SE_, SE_, SE_, WILL_, 1}),
         recv + "STATUS IS\r\n SB 200 (unknown) 240\r\n SE\r\n WILL ECHO\r\n\r\n"},
        {'<', received({5, 0, SB_, 31, 0, 80}),
         recv + "STATUS IS\r\n SB NAWS 0 80 (80)\r\n SE\r\n\r\n"},
        {'<', received({5, 0, SB_, SE_}),
         recv + "STATUS IS\r\n SB (Empty suboption??\?) SE\r\n\r\n"},
        {'<', received({5, 0, SB_}), recv + "STATUS IS\r\n SB (Empty suboption??\?)\r\n\r\n"},
        {'<', received({5, 0, DO_}), recv + "STATUS IS\r\n DO (no option??\?)\r\n\r\n"},
        {'<', received({5, 0, SB_, 5, 0, SB_, 24, 1, SE_, SE_, SE_}),
         recv + "STATUS IS\r\n SB STATUS IS\r\n SB TERMINAL-TYPE SEND\r\n SE\r\n\r\n SE\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.block));
        EXPECT_EQ(decoded(c.direction, c.block), c.text);
    }
}

TEST_F(TraceSuboption, NothingWithoutOptionTracing) {
    diag_flags = DIAG_REPORT | DIAG_NETDATA | DIAG_PTYDATA;
    EXPECT_EQ(decoded('<', received({31, 0, 80, 0, 24})), "");
}

// A readable page between two pages that cannot be touched at all. A block copied to the
// end of the page has the guard right behind its last byte, one copied to the start has
// it right before its first: any read outside the block faults, in every build.
class GuardedPage {
  public:
    GuardedPage() : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        void *map = mmap(nullptr, 3 * size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        base_ = static_cast<std::uint8_t *>(map);
        if (mprotect(base_ + size_, size_, PROT_READ | PROT_WRITE) != 0) {
            munmap(base_, 3 * size_);
            base_ = nullptr;
        }
    }
    ~GuardedPage() {
        if (base_ != nullptr) munmap(base_, 3 * size_);
    }
    GuardedPage(const GuardedPage &) = delete;
    GuardedPage &operator=(const GuardedPage &) = delete;

    bool ok() const { return base_ != nullptr; }
    std::uint8_t *at_end(const Bytes &block) {
        std::uint8_t *at = base_ + 2 * size_ - block.size();
        if (!block.empty()) std::memcpy(at, block.data(), block.size());
        return at;
    }
    std::uint8_t *at_start(const Bytes &block) {
        std::uint8_t *at = base_ + size_;
        if (!block.empty()) std::memcpy(at, block.data(), block.size());
        return at;
    }

  private:
    std::size_t size_;
    std::uint8_t *base_ = nullptr;
};

sigjmp_buf guard_touched;
void on_guard_touched(int) { siglongjmp(guard_touched, 1); }

// The decoding of one block; false when it touched a guard page.
bool decode_guarded(int direction, const std::uint8_t *at, int length) {
    if (sigsetjmp(guard_touched, 1) != 0) return false;
    trace_suboption(direction, at, length);
    return true;
}

// Every prefix of every block, in every direction, is decoded from a block with a guard
// page right behind it and from one with a guard page right before it: in every build, a
// read outside the block is reported with the block that made it. The decoder examines a
// private copy of the block; the sanitizer build also poisons the rest of that copy, so
// there a decoding step that looks beyond the length faults as well.
TEST_F(TraceSuboption, NeverReadsOutsideTheBlock) {
    const Bytes blocks[] = {
        received({5,   0, WILL_, 1,   DO_, 3, SB_, 31,  0,   80,  0,   24,   SE_,
                  SB_, 5, 0,     SB_, 24,  0, 'x', SE_, SE_, SE_, SE_, WONT_}),
        received({5, 1, 2, 3}),
        received({24, 0, 'V', 'T', '1', '0', '0'}),
        received({35, 0, 'h', 'o', 's', 't', ':', '0'}),
        received({31, 0, 80, 0, 24, 7}),
        received({32, 0, '3', '8', '4', '0', '0'}),
        received({33, 1, 2}),
        received({34, 1, 0x1f, 3}),
        received({34, 3, 1, 2, 3, 4, 5, 255, 255, 6, 7, 8, 9}),
        received({34, DO_, 2, 1, 2, 3}),
        received({34, WONT_, 9, 1}),
        received({36, 0, 1, 'U', 0, 'j', 2, 1, '"', 200}),
        received({36, 1, 1, 'A', 3}),
        received({200, 1, 2, 3}),
    };
    GuardedPage page;
    ASSERT_TRUE(page.ok()) << strerror(errno);
    struct sigaction on_fault {
    }, before_segv{}, before_bus{};
    on_fault.sa_handler = on_guard_touched;
    sigemptyset(&on_fault.sa_mask);
    sigaction(SIGSEGV, &on_fault, &before_segv);
    sigaction(SIGBUS, &on_fault, &before_bus);

    for (const Bytes &block : blocks) {
        for (std::size_t n = 0; n <= block.size(); ++n) {
            const Bytes prefix(block.begin(), block.begin() + static_cast<long>(n));
            for (const bool guard_behind : {true, false}) {
                for (int direction : {int{'<'}, int{'>'}, 0}) {
                    std::uint8_t *at = guard_behind ? page.at_end(prefix) : page.at_start(prefix);
                    net_out.clear();
                    if (!decode_guarded(direction, at, static_cast<int>(n))) {
                        ADD_FAILURE()
                            << "read " << (guard_behind ? "past the end" : "before the start")
                            << " of " << testing::PrintToString(prefix) << ", direction "
                            << direction;
                        continue;
                    }
                    const std::string text = queued();
                    EXPECT_LE(text.size(), OUT_CAPACITY);
                    if (direction != 0) {
                        EXPECT_EQ(text.rfind("kv: ", 0), 0u) << text;
                    }
                }
            }
        }
    }
    sigaction(SIGSEGV, &before_segv, nullptr);
    sigaction(SIGBUS, &before_bus, nullptr);
}

// The whole text that reaches the client for one call: what the socket got, then what
// is still queued.
class TraceToSocket : public TraceSuboption {
  protected:
    int peer = -1;
    void SetUp() override {
        install_relay_room();
        TraceSuboption::SetUp();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        net_fd = pair[0];
        peer = pair[1];
        net_out.clear();
    }
    void TearDown() override {
        close(net_fd);
        close(peer);
    }
    std::string delivered() {
        std::string text;
        char chunk[4096];
        ssize_t n;
        while ((n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) text.append(chunk, n);
        return text + queued();
    }
};

// A fallback decoding of a full suboption is some 2000 characters on one line, more than
// net_out holds: it arrives broken after blanks into lines that fit, nothing lost.
TEST_F(TraceToSocket, OverlongLineIsBrokenAfterBlanks) {
    Bytes body{200};
    std::string expected = "kv: recv suboption 200 (unknown)";
    for (int i = 0; i < 509; ++i) {
        body.push_back(static_cast<std::uint8_t>(100 + i % 100));
        expected += ' ';
        expected += std::to_string(100 + i % 100);
    }
    const Bytes block = received(body);
    trace_suboption('<', block.data(), static_cast<int>(block.size()));

    const std::string got = delivered();
    ASSERT_EQ(got.substr(got.size() - 2), "\r\n");
    std::string joined;
    std::size_t pos = 0, lines = 0;
    while (pos < got.size()) {
        const std::size_t end = got.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - pos, 1000u);
        joined += got.substr(pos, end - pos);
        pos = end + 2;
        ++lines;
    }
    EXPECT_GE(lines, 2u);
    EXPECT_EQ(joined, expected);
}

// One SLC triple decodes to 47 characters: the longest decoding there is, per byte.
constexpr std::uint8_t kSlcTriple[] = {18, 0xfd, 200};
constexpr const char *kSlcText = " FORW2 CANTCHANGE|ACK|FLUSHIN|FLUSHOUT(0xfd) 200;";

std::string joined_lines(const std::string &got) {
    std::string joined;
    for (std::size_t pos = 0; pos < got.size();) {
        const std::size_t end = got.find("\r\n", pos);
        if (end == std::string::npos) return joined + "<no line end>" + got.substr(pos);
        joined += got.substr(pos, end - pos);
        pos = end + 2;
    }
    return joined;
}

// The longest suboption the decoder can collect, 510 bytes of LINEMODE SLC, is traced
// whole, header first.
TEST_F(TraceToSocket, LongestCollectedSuboptionIsTracedWhole) {
    Bytes body{34, 3};
    std::string expected = "kv: recv suboption LINEMODE SLC";
    for (int i = 0; i < 169; ++i) {
        body.insert(body.end(), std::begin(kSlcTriple), std::end(kSlcTriple));
        expected += kSlcText;
    }
    ASSERT_EQ(body.size(), 509u);
    const Bytes block = received(body);
    trace_suboption('<', block.data(), static_cast<int>(block.size()));

    const std::string got = delivered();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.substr(got.size() - 2), "\r\n");
    EXPECT_EQ(joined_lines(got), expected);
}

// A block longer than any collected suboption can decode to more text than the decoder
// holds: the text arrives up to where it ran out, header first, in whole lines.
TEST_F(TraceToSocket, TextBeyondTheDecoderBufferEndsWhereItRanOut) {
    Bytes body{34, 3};
    std::string full = "kv: recv suboption LINEMODE SLC";
    for (int i = 0; i < 360; ++i) {
        body.insert(body.end(), std::begin(kSlcTriple), std::end(kSlcTriple));
        full += kSlcText;
    }
    const Bytes block = received(body);
    trace_suboption('<', block.data(), static_cast<int>(block.size()));

    const std::string joined = joined_lines(delivered());
    EXPECT_GT(joined.size(), 15000u);
    EXPECT_LT(joined.size(), full.size());
    EXPECT_EQ(full.compare(0, joined.size(), joined), 0) << "a prefix of the full text";
}

// A client that reads nothing: the trace never passes the capacity, and what is queued
// consists of whole lines.
TEST_F(TraceToSocket, StalledClientGetsWholeLinesWithinCapacity) {
    ASSERT_EQ(fcntl(net_fd, F_SETFL, O_NONBLOCK), 0);
    int small = 4096;
    setsockopt(net_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Bytes body{5, 0};
    for (int i = 0; i < 255; ++i) {
        body.push_back(DO_);
        body.push_back(static_cast<std::uint8_t>(i % 39));
    }
    const Bytes block = received(body);
    for (int round = 0; round < 20; ++round) {
        trace_suboption('<', block.data(), static_cast<int>(block.size()));
        ASSERT_LE(net_out.held(), OUT_CAPACITY);
    }
    const std::string got = delivered();
    // Each call decodes to some 4000 characters; the client took far less than that.
    EXPECT_LT(got.size(), 20u * 3000u) << "nothing was dropped, the test proves nothing";
    EXPECT_EQ(got.substr(got.size() - 2), "\r\n");
    for (std::size_t pos = 0; pos < got.size();) {
        const std::size_t end = got.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = got.substr(pos, end - pos);
        EXPECT_TRUE(line.empty() || line.rfind(" DO ", 0) == 0 ||
                    line == "kv: recv suboption STATUS IS")
            << line;
        pos = end + 2;
    }
}

}  // namespace
