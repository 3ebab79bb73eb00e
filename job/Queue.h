// A bounded FIFO of integer keys with ranks: the admission queue of the spool
// store and, one per writer, the writer queues.
//
// A key is a connection number (a copy job's wait for its source drive uses
// the negated number). The rank of a key is its index, 0 being the head; a
// key that is not queued has the rank `capacity()` (1000 by default), which
// is above every rank a waiter accepts.
//
// Thread safety: every operation takes the queue's own mutex. Callers that
// also hold the spool store's mutex or the writer queues' mutex take those
// first; the queue mutex is always taken last of the three.
#pragma once

#include <mutex>
#include <vector>

class Queue {
 public:
  static constexpr int kCapacity = 1000;

  explicit Queue(int capacity = kCapacity);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  // Virtual so that a derived queue (the writer queues) can be deleted
  // through a pointer to this base.
  virtual ~Queue() = default;

  // Appends `key`. A full queue throws Exception* "too many users at the
  // same time". The same key may be queued more than once.
  virtual void add(int key);
  // Index of the first entry equal to `key`, or capacity() when absent.
  virtual int getRank(int key);
  // Takes out the first entry equal to `key`; the later ones move up by
  // one. Nothing happens when the key is absent.
  virtual void remove(int key);

  int capacity() const { return capacity_; }
  // Number of queued keys (a snapshot).
  int size();

 private:
  const int capacity_;
  std::mutex mutex_;       // guards keys_
  std::vector<int> keys_;  // index 0 is the head; never longer than capacity_
};
