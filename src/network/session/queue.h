// The output queues: net_out towards the client and pty_out towards the pty. Each is a
// fixed array in static storage with two cursors: bytes are put at the end and leave
// from the next unsent byte. Space freed by a write comes back only when the queue has
// drained, which sets both cursors back to the start; so room is what lies past the
// end, whatever has been sent. A queue that is zero in every byte is empty (a new
// process uses its storage only as bytes are put). Nothing here writes a descriptor:
// the flushes of output/ hand what unsent() shows to write and report it with sent().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvind {

// Capacity bytes can be queued; Slack more bytes of storage follow them, never queued,
// for the terminator of a line formatted in place.
template <std::size_t Capacity, std::size_t Slack = 0>
class OutputQueue {
  public:
    // Bytes queued and not yet sent.
    std::size_t pending() const { return end_ - next_unsent_; }
    // True when pending() is 0.
    bool empty() const { return end_ == next_unsent_; }
    // Bytes held in the storage: the pending ones and the sent ones still ahead of them.
    std::size_t held() const { return end_; }
    // Bytes put() can still take: Capacity less held().
    std::size_t room() const { return Capacity - end_; }
    // Bytes that can be put before the queue's end reaches limit (<= Capacity); 0 when
    // the end is at or past it.
    std::size_t room_before(std::size_t limit) const { return end_ < limit ? limit - end_ : 0; }

    // Appends n bytes; requires n <= room().
    void put(const void *bytes, std::size_t n) {
        std::memcpy(storage_.data() + end_, bytes, n);
        end_ += n;
    }
    // Appends one byte; requires room() >= 1.
    void put(std::uint8_t c) { storage_[end_++] = c; }

    // The first free byte, for a caller that writes in place: room() + Slack bytes may be
    // written from it, of which added() queues at most room().
    std::uint8_t *space() { return storage_.data() + end_; }
    // Queues n bytes written at space(); requires n <= room().
    void added(std::size_t n) { end_ += n; }

    // The pending() unsent bytes, oldest first; valid until the next change.
    const std::uint8_t *unsent() const { return storage_.data() + next_unsent_; }
    // Records that the first n unsent bytes were written; requires n <= pending(). A
    // queue left empty starts over at the start of its storage.
    void sent(std::size_t n) {
        next_unsent_ += n;
        if (next_unsent_ == end_) next_unsent_ = end_ = 0;
    }
    // Forgets every queued byte, unsent or not; writes no byte of the storage.
    void clear() { next_unsent_ = end_ = 0; }

  protected:
    std::array<std::uint8_t, Capacity + Slack> storage_{};
    std::size_t next_unsent_ = 0;  // index of the oldest unsent byte
    std::size_t end_ = 0;          // index past the newest byte; storage_[end_] is free
};

// The queue towards the client holds TELNET items: a data byte, IAC with its command
// (and option), or a whole suboption. Besides the plain queue it knows the urgent mark
// (the DM byte of the last IAC DM, sent with its IAC as urgent data) and the purge of
// an abort output.
template <std::size_t Capacity, std::size_t Slack>
class NetOutputQueue : public OutputQueue<Capacity, Slack> {
    using Base = OutputQueue<Capacity, Slack>;

  public:
    // Records that the first n unsent bytes were written, as OutputQueue::sent; the urgent
    // mark is forgotten once the marked byte's IAC is among them.
    void sent(std::size_t n) {
        if (mark_ <= this->next_unsent_ + n) mark_ = 0;
        Base::sent(n);
    }
    // Forgets every queued byte and the urgent mark.
    void clear() {
        Base::clear();
        mark_ = 0;
    }

    // Marks the newest byte (the DM of an IAC DM just put) as the urgent mark, replacing
    // any earlier one; requires pending() >= 2.
    void mark_last() { mark_ = this->end_ - 1; }
    // True while a marked byte is queued and its IAC not yet sent.
    bool marked() const { return mark_ != 0; }
    // The unsent bytes ahead of the marked byte, its IAC the last of them; requires
    // marked(). At least 1.
    std::size_t unsent_before_mark() const { return mark_ - this->next_unsent_; }

    // Drops the queued items except IAC commands other than EC and EL, and forgets the
    // mark. An item the last write cut stays first and whole, with only its unwritten
    // part pending: no byte of it is sent twice and none is dropped, by this purge or a
    // later one.
    void purge();

    // Test hooks --------------------------------------------------------------------------
    // Index past the item that starts at index p of the storage (sent bytes counted from
    // the start); the end of the queue for an item cut short, or for p at or past it.
    std::size_t item_end(std::size_t p) const;

  private:
    // An item that survives a purge: an IAC command other than EC and EL.
    bool survives_purge(std::size_t p) const;

    std::size_t mark_ = 0;  // index of the marked DM byte, 0 for none (a DM follows its IAC)
};

}  // namespace korvind
