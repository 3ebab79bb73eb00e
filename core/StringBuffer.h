// A growable sequence of bytes, the storage behind String.
//
// Growth is linear on purpose: when an insertion finds the buffer full the
// capacity grows in steps of 16 slots (one insertion of n bytes grows it by
// as many steps as it needs at once). Short texts stay small; callers that
// build large texts (files, pages) size the buffer once up front.
//
// Every construction and destruction feeds process-wide counters that act as
// the program's leak detector: when the number of live buffers passes a
// threshold (100 at first, then +10 each time) a line goes to the log at
// the debug level 9.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

class StringBuffer {
 public:
  static constexpr int kGrowth = 16;

  explicit StringBuffer(int capacity = 0);
  explicit StringBuffer(const char* text);  // capacity == strlen(text)
  StringBuffer(const char* bytes, int count);
  StringBuffer(const StringBuffer& other);
  // Takes over the storage of `other`, which is left empty.
  StringBuffer(StringBuffer&& other) noexcept;
  StringBuffer& operator=(const StringBuffer& other);
  StringBuffer& operator=(StringBuffer&& other) noexcept;
  ~StringBuffer();

  int length() const { return length_; }
  int capacity() const { return capacity_; }
  // The bytes; not NUL-terminated.
  const char* data() const { return chars_.get(); }
  std::string_view view() const { return {chars_.get(), static_cast<size_t>(length_)}; }

  // Insertions at a position from 0 to length; throw like charAt otherwise.
  void insert(int pos, char c);
  void insert(int pos, int value);
  void insert(int pos, long long value);
  void insert(int pos, const char* text);  // null inserts "<null>"
  void insert(int pos, const char* bytes, int count);
  void append(char c) { insert(length_, c); }
  void append(int value) { insert(length_, value); }
  void append(long long value) { insert(length_, value); }
  void append(const char* text) { insert(length_, text); }
  void append(const char* bytes, int count) { insert(length_, bytes, count); }
  void append(std::string_view text) {
    insert(length_, text.data(), static_cast<int>(text.size()));
  }

  // Bounds-checked access; throw Exception* "StringBuffer::charAt: index = i, len = n".
  char charAt(int index) const;
  void setCharAt(int index, char c);
  // Characters [begin, end); throws "StringBuffer::substring: beginIndex = ..." when
  // begin < 0, begin > end or end > length.
  StringBuffer substring(int begin, int end) const;
  // Removes [begin, end); an end beyond the length cuts the buffer at begin.
  void remove(int begin, int end);
  void clear() { length_ = 0; }

  bool equals(const char* text) const;
  bool equalsIgnoreCase(const char* text) const;
  bool startsWith(const char* text) const;
  bool endsWith(const char* text) const;
  int indexOf(const char* text, int from = 0) const;
  int lastIndexOf(const char* text) const;

  // Makes room for at least `capacity` slots (in 16-slot steps).
  void reserve(int capacity);

  // Leak-detector counters.
  static long long totalCreated() { return created_.load(); }
  static int alive() { return alive_.load(); }
  static int warningThreshold() { return threshold_.load(); }

 private:
  void ensureRoom(int extra);
  static void countNew();

  std::unique_ptr<char[]> chars_;
  int length_ = 0;
  int capacity_ = 0;

  static std::atomic<long long> created_;
  static std::atomic<int> alive_;
  static std::atomic<int> threshold_;
};
