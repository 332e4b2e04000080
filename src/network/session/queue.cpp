// The purge of the queue towards the client, which walks its TELNET items.
#include "network/session/queue.h"

#include <cstring>

#include "common/codes.h"
#include "network/session/state.h"

namespace korvind {

namespace {

bool is_option_verb(std::uint8_t c) { return c == WILL || c == WONT || c == DO || c == DONT; }

}  // namespace

template <std::size_t Capacity, std::size_t Slack>
bool NetOutputQueue<Capacity, Slack>::survives_purge(std::size_t p) const {
    if (this->storage_[p] != IAC || p + 1 >= this->end_) return false;
    const std::uint8_t c = this->storage_[p + 1];
    return c != EC && c != EL;
}

template <std::size_t Capacity, std::size_t Slack>
std::size_t NetOutputQueue<Capacity, Slack>::item_end(std::size_t p) const {
    const std::size_t end = this->end_;
    const auto &bytes = this->storage_;
    if (p >= end) return end;
    if (bytes[p] != IAC) return p + 1;
    if (p + 1 >= end) return end;
    const std::uint8_t command = bytes[p + 1];
    if (command == SB) {
        std::size_t q = p + 2;
        while (q < end) {
            if (bytes[q++] != IAC) continue;
            if (q >= end) break;
            if (bytes[q++] == SE) return q;
        }
        return end;
    }
    if (is_option_verb(command)) return p + 3 < end ? p + 3 : end;
    return p + 2;
}

template <std::size_t Capacity, std::size_t Slack>
void NetOutputQueue<Capacity, Slack>::purge() {
    std::uint8_t *const bytes = this->storage_.data();
    const std::size_t written = this->next_unsent_;
    const std::size_t end = this->end_;

    // The first item not completely written; an item ending exactly at the next unsent
    // byte is written.
    std::size_t q = 0;
    while (q < end) {
        const std::size_t next = item_end(q);
        if (next > written) break;
        q = next;
    }

    // An item cut by the last write is finished, whatever it is: the client already has
    // its first bytes, so sending them again (the IAC of a half-sent IAC DM) or dropping
    // the rest would both corrupt its stream. It stays whole at the start, with its
    // written part held as sent, so that a further purge still sees one item and keeps
    // it too.
    std::size_t d = 0;
    std::size_t held = 0;
    if (q < written) {
        const std::size_t cut_end = item_end(q);
        d = cut_end - q;
        held = written - q;
        std::memmove(bytes, bytes + q, d);
        q = cut_end;
    }
    while (q < end) {
        if (!survives_purge(q)) {
            q = item_end(q);
            continue;
        }
        std::size_t run_end = q;
        while (run_end < end && survives_purge(run_end)) run_end = item_end(run_end);
        std::memmove(bytes + d, bytes + q, run_end - q);
        d += run_end - q;
        q = run_end;
    }
    this->next_unsent_ = held;
    this->end_ = d;
    mark_ = 0;
}

template class NetOutputQueue<OUT_CAPACITY, 1>;

}  // namespace korvind
