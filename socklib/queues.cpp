// The two byte queues of a socket record. One side of each runs at interrupt
// time; the foreground brackets its own operations with interrupts off, so
// the operations themselves take no lock. The counts are also read alone by
// the foreground, so they are written whole, after the bytes they announce.
#include "sockint.h"
#include "sockutil.h"

namespace {

// Each queue is a ring over one of a socket record's two buffers, and this struct bundles
// references to the record's own fields, so changes made through a copy land in the record. The
// exported calls resolve the record, pick its transmit or receive ring and hand it to the shared
// add, take and flush routines. Adding advances front, taking advances rear, and count alone tells
// full from empty, since the two indices are equal in both states.
struct Queue {
  uint16& front;
  uint16& rear;
  uint16& max_size;
  uint16& count;
  uint8* storage;
};

Queue transmit_queue(socket_struct* s) {
  return Queue{s->tx_front, s->tx_rear, s->tx_max_size, s->tx_count, s->tx_buf};
}

Queue receive_queue(socket_struct* s) {
  return Queue{s->rx_front, s->rx_rear, s->rx_max_size, s->rx_count, s->rx_buf};
}

// Only the offset advances, so a caller's buffer has to fit within its segment from the starting
// offset on.
far_void at(far_ptr<uint8> p, uint16 n) { return far_void{uint16(p.off + n), p.seg}; }

far_void at(uint8* storage, uint16 n) { return far_void::cast(far_of(storage + n)); }

// The capacity as the record says, never beyond the storage it has.
uint16 capacity(const Queue& q) {
  return q.max_size < SOCK_QUEUE_SIZE ? q.max_size : SOCK_QUEUE_SIZE;
}

uint16 q_add(Queue q, far_ptr<uint8> buffer, uint16 length) {
  uint16 cap = capacity(q);
  uint16 count = shared_get(q.count);
  uint16 available = count < cap ? uint16(cap - count) : uint16(0);
  if (available == 0 || length == 0) return 0;
  // A partial add is normal: the return value tells the caller how many bytes went in.
  if (length > available) length = available;
  // An index past the capacity would make the unsigned subtraction below wrap to a huge distance,
  // so it is cut to cap.
  uint16 front = q.front <= cap ? q.front : cap;
  uint16 to_end = uint16(cap - front);
  // With cap 8, front 6 and length 5, two bytes go to offsets 6 and 7, three to offset 0 onward,
  // and front becomes 3. An exact fit takes the other branch and leaves front equal to cap; the
  // next add then has to_end 0 and starts at offset 0.
  if (to_end < length) {
    socklib_xfer_byte(at(q.storage, front), at(buffer, 0), to_end);
    socklib_xfer_byte(at(q.storage, 0), at(buffer, to_end), uint16(length - to_end));
    q.front = uint16(length - to_end);
  } else {
    socklib_xfer_byte(at(q.storage, front), at(buffer, 0), length);
    q.front = uint16(front + length);
  }
  shared_set(q.count, uint16(count + length));
  return length;
}

uint16 q_take(Queue q, far_ptr<uint8> buffer, uint16 length, uint16 flags) {
  uint16 cap = capacity(q);
  uint16 count = shared_get(q.count);
  if (count == 0) return 0;
  // A count above the capacity is cut so that no byte is handed out twice in one take.
  if (count > cap) count = cap;
  if (length > count) length = count;
  uint16 rear = q.rear <= cap ? q.rear : cap;
  uint16 to_end = uint16(cap - rear);
  // The new index is kept aside until the peek test, because a peek copies bytes but must leave
  // the queue as it was.
  uint16 new_rear;
  if (to_end < length) {
    socklib_xfer_byte(at(buffer, 0), at(q.storage, rear), to_end);
    socklib_xfer_byte(at(buffer, to_end), at(q.storage, 0), uint16(length - to_end));
    new_rear = uint16(length - to_end);
  } else {
    socklib_xfer_byte(at(buffer, 0), at(q.storage, rear), length);
    new_rear = uint16(rear + length);
  }
  if (flags & MSG_PEEK) return length;
  // Once drained, both indices return to 0, so the next add starts at the beginning of the storage
  // and needs no wrap.
  if (length == count) {
    q.front = 0;
    q.rear = 0;
    shared_set(q.count, 0);
  } else {
    q.rear = new_rear;
    shared_set(q.count, uint16(count - length));
  }
  return length;
}

void q_flush(Queue q) {
  // The count goes first, so that code reading it alone sees an empty queue before the indices
  // move.
  shared_set(q.count, 0);
  q.front = 0;
  q.rear = 0;
}

}  // namespace

uint16 transmit_q_add(far_ptr<socket_struct> s_ptr, far_ptr<uint8> buffer, uint16 length) {
  socket_struct* s = s_ptr.get();
  // A null record gives 0, which the caller cannot tell from a full queue.
  if (s == nullptr) return 0;
  return q_add(transmit_queue(s), buffer, length);
}

uint16 transmit_q_take(far_ptr<socket_struct> s_ptr, far_ptr<uint8> buffer, uint16 length,
                       uint16 flags) {
  socket_struct* s = s_ptr.get();
  if (s == nullptr) return 0;
  return q_take(transmit_queue(s), buffer, length, flags);
}

void transmit_q_flush(far_ptr<socket_struct> s_ptr) {
  socket_struct* s = s_ptr.get();
  if (s != nullptr) q_flush(transmit_queue(s));
}

uint16 receive_q_add(far_ptr<socket_struct> s_ptr, far_ptr<uint8> buffer, uint16 length) {
  socket_struct* s = s_ptr.get();
  if (s == nullptr) return 0;
  return q_add(receive_queue(s), buffer, length);
}

uint16 receive_q_take(far_ptr<socket_struct> s_ptr, far_ptr<uint8> buffer, uint16 length,
                      uint16 flags) {
  socket_struct* s = s_ptr.get();
  if (s == nullptr) return 0;
  return q_take(receive_queue(s), buffer, length, flags);
}

void receive_q_flush(far_ptr<socket_struct> s_ptr) {
  socket_struct* s = s_ptr.get();
  if (s != nullptr) q_flush(receive_queue(s));
}
