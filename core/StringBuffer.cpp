/*
 * Keeps bytes in one heap array that grows in steps of 16, and counts live buffers across the
 * process. Text, number and single-character insertions end in the counted insert, which checks
 * the position, makes room, shifts the tail and copies the new bytes in. The array has no
 * terminating NUL, so length_ marks where the text ends. Constructors count up through countNew
 * and the destructor counts down. Insertion, character access and substring throw a heap Exception
 * by pointer on a bad index, and the catcher has to delete it.
 */
#include "core/StringBuffer.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "core/Exception.h"
#include "core/Log.h"

std::atomic<long long> StringBuffer::created_{0};
std::atomic<int> StringBuffer::alive_{0};
std::atomic<int> StringBuffer::threshold_{100};

void StringBuffer::countNew() {
  long long total = ++created_;
  int now = ++alive_;
  int limit = threshold_.load();
  // Only the thread that moves the threshold reports, so one crossing logs once.
  while (now > limit) {
    // A failed exchange reloads limit, so the loop tests again and ends if another thread has
    // already raised the threshold far enough. At a threshold of 100, the 101st live buffer moves
    // it to 110 and logs.
    if (threshold_.compare_exchange_weak(limit, limit + 10)) {
      char line[96];
      snprintf(line, sizeof line, "StringBuffer: no = %lld existing = %d", total, now);
      // A developer's measure of text objects alive, not an event: debug level.
      theLog.print(9, line);
      break;
    }
  }
}

StringBuffer::StringBuffer(int capacity) {
  if (capacity > 0) {
    chars_.reset(new char[capacity]);
    capacity_ = capacity;
  }
  countNew();
}

StringBuffer::StringBuffer(const char* text) : StringBuffer(text ? text : "<null>", -1) {}

// A negative count means a NUL-terminated text to be measured. With a count of 0 nothing is copied
// and chars_ stays null, so copying an empty buffer whose data() is null works.
StringBuffer::StringBuffer(const char* bytes, int count) {
  if (count < 0) count = static_cast<int>(strlen(bytes));
  if (count > 0) {
    chars_.reset(new char[count]);
    memcpy(chars_.get(), bytes, count);
  }
  length_ = capacity_ = count;
  countNew();
}

StringBuffer::StringBuffer(const StringBuffer& other) : StringBuffer(other.data(), other.length_) {}

StringBuffer::StringBuffer(StringBuffer&& other) noexcept
    : chars_(std::move(other.chars_)), length_(other.length_), capacity_(other.capacity_) {
  // The emptied source still counts itself down when destroyed, so this object needs a count of
  // its own.
  other.length_ = other.capacity_ = 0;
  countNew();
}

StringBuffer& StringBuffer::operator=(const StringBuffer& other) {
  // Self-assignment would lose the text, because setting length_ to 0 would clear other.length_
  // too.
  if (this != &other) {
    length_ = 0;
    append(other.data(), other.length_);
  }
  return *this;
}

StringBuffer& StringBuffer::operator=(StringBuffer&& other) noexcept {
  if (this != &other) {
    chars_ = std::move(other.chars_);
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.length_ = other.capacity_ = 0;
  }
  return *this;
}

StringBuffer::~StringBuffer() { --alive_; }

void StringBuffer::reserve(int capacity) {
  if (capacity <= capacity_) return;
  // Steps are added to the current capacity, so an exact-fit buffer of 5 asked for 6 grows to 21,
  // not 16.
  int steps = (capacity - capacity_ + kGrowth - 1) / kGrowth;
  int grown = capacity_ + steps * kGrowth;
  std::unique_ptr<char[]> bigger(new char[grown]);
  if (length_ > 0) memcpy(bigger.get(), chars_.get(), length_);
  chars_ = std::move(bigger);
  capacity_ = grown;
}

void StringBuffer::ensureRoom(int extra) {
  if (length_ + extra > capacity_) reserve(length_ + extra);
}

static void checkInsertPosition(int pos, int length) {
  if (pos < 0 || pos > length)
    throw new Exception("StringBuffer::insert: index = %d, len = %d", pos, length);
}

void StringBuffer::insert(int pos, const char* bytes, int count) {
  checkInsertPosition(pos, length_);
  if (count <= 0) return;
  // `bytes` may point into this buffer; copy it before the storage moves.
  std::string copy;
  if (chars_ && bytes >= chars_.get() && bytes < chars_.get() + capacity_) {
    copy.assign(bytes, count);
    bytes = copy.data();
  }
  ensureRoom(count);
  // The tail and its new place may overlap, hence memmove. Even without growth this shift can
  // overwrite source bytes lying in this buffer, so the copy above is needed then too.
  memmove(chars_.get() + pos + count, chars_.get() + pos, length_ - pos);
  memcpy(chars_.get() + pos, bytes, count);
  length_ += count;
}

void StringBuffer::insert(int pos, char c) { insert(pos, &c, 1); }

void StringBuffer::insert(int pos, const char* text) {
  if (!text) text = "<null>";
  insert(pos, text, static_cast<int>(strlen(text)));
}

void StringBuffer::insert(int pos, int value) { insert(pos, static_cast<long long>(value)); }

void StringBuffer::insert(int pos, long long value) {
  // The longest value, -9223372036854775808, takes 20 characters and a NUL.
  char digits[24];
  int n = snprintf(digits, sizeof digits, "%lld", value);
  insert(pos, digits, n);
}

char StringBuffer::charAt(int index) const {
  if (index < 0 || index >= length_)
    throw new Exception("StringBuffer::charAt: index = %d, len = %d", index, length_);
  return chars_[index];
}

void StringBuffer::setCharAt(int index, char c) {
  if (index < 0 || index >= length_)
    throw new Exception("StringBuffer::setCharAt: index = %d, len = %d", index, length_);
  chars_[index] = c;
}

StringBuffer StringBuffer::substring(int begin, int end) const {
  // The check also keeps end - begin from going negative, which the constructor would take as a
  // request to run strlen on unterminated bytes.
  if (begin < 0 || begin > end || end > length_)
    throw new Exception("StringBuffer::substring: beginIndex = %d, endIndex = %d, len = %d", begin,
                        end, length_);
  return StringBuffer(chars_.get() + begin, end - begin);
}

void StringBuffer::remove(int begin, int end) {
  // A range that is empty, reversed or starts outside the text is ignored without an exception.
  if (begin < 0 || begin >= length_ || end <= begin) return;
  if (end >= length_) {
    length_ = begin;
    return;
  }
  memmove(chars_.get() + begin, chars_.get() + end, length_ - end);
  length_ -= end - begin;
}

bool StringBuffer::equals(const char* text) const {
  return text && view() == std::string_view(text);
}

bool StringBuffer::equalsIgnoreCase(const char* text) const {
  if (!text) return false;
  size_t n = strlen(text);
  return n == static_cast<size_t>(length_) && strncasecmp(data(), text, n) == 0;
}

bool StringBuffer::startsWith(const char* text) const { return text && view().starts_with(text); }

bool StringBuffer::endsWith(const char* text) const { return text && view().ends_with(text); }

int StringBuffer::indexOf(const char* text, int from) const {
  // A negative start searches from 0. A start equal to the length is allowed, but only an empty
  // text can match there.
  if (!text || from < 0) from = 0;
  if (!text || from > length_) return -1;
  size_t at = view().find(text, from);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int StringBuffer::lastIndexOf(const char* text) const {
  if (!text) return -1;
  size_t at = view().rfind(text);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}
