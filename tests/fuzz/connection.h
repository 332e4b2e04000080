// The daemon's two descriptors for the fuzz targets, as the relay loop has them: a real
// pty master (pty_fd) whose slave is open and raw, and one end of a connected socket
// pair (net_fd). Both are non-blocking. A background thread reads and discards whatever
// reaches the slave and the master's echo, and the client's end unless the target reads
// that itself, so a flush never waits for a reader that is not there.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvind_fuzz {

enum class ClientEnd {
    drained,  // the background thread reads and discards it
    kept,     // the target reads it with client_received()
    // Nothing runs in the background: the target alone reads the client's end, the
    // slave and the master (through the daemon), with the descriptors below.
    harness,
};

// Opens the descriptors on the first call of the process; later calls do nothing.
void open_connection(ClientEnd client);

// The client's end of the connection and the pty slave (ClientEnd::harness).
int client_socket();
int slave_descriptor();
// The modes the slave is given at the start of every input (raw).
const struct termios &slave_raw_modes();

// Every record the decoder and its traces use back at its start value, the slave raw
// again, and the variables a client may set removed from the environment.
void reset_session();

// Sends bytes from the client's end, as the client would; they are readable at net_fd
// when the call returns.
void client_send(const std::uint8_t *bytes, std::size_t length);

// What has reached the client's end so far, read without waiting (ClientEnd::kept).
std::string client_received();

// Waits up to ms milliseconds for fd to take more output.
void wait_writable(int fd, int ms);

// Writes net_out and pty_out until both are empty; fails the run when a side takes
// nothing for seconds.
void drain_output();

// Reports a broken invariant on stderr and aborts, which the fuzzer records as a crash.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvind_fuzz
