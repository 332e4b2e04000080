// The output queues as tests see and set them, through the queues' own operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvind_test {

// The unsent bytes of a queue.
template <class Queue>
std::string unsent_text(const Queue &q) {
    return std::string(reinterpret_cast<const char *>(q.unsent()), q.pending());
}

// Appends the bytes of s; they must fit.
template <class Queue>
void put_text(Queue &q, const std::string &s) {
    q.put(s.data(), s.size());
}

// Empties the queue, then queues n copies of byte from the start of its storage.
template <class Queue>
void refill(Queue &q, std::size_t n, char byte) {
    q.clear();
    put_text(q, std::string(n, byte));
}

// Sent bytes the queue still holds ahead of its unsent ones.
template <class Queue>
std::size_t sent_held(const Queue &q) {
    return q.held() - q.pending();
}

}  // namespace korvind_test
