/*
 * Implements the text type on top of an owned StringBuffer, and the concatenation chains that
 * start at `STR`. A chain makes one heap String flagged temporary, each `+` appends to it in place
 * and passes the same pointer on, and the receiver ends its life through `free`, `adopt` or a
 * constructor or assignment taking a TmpString. Every change of content must call `changed`, or
 * `c_str` would go on returning the old text.
 */
#include "core/String.h"

#include <strings.h>

#include <cstring>

#include "core/Log.h"

String::String() : buffer_(std::make_unique<StringBuffer>(0)) {}

String::String(const char* text) : buffer_(std::make_unique<StringBuffer>(text)) {}

String::String(const char* bytes, int count)
    : buffer_(std::make_unique<StringBuffer>(bytes, count)) {}

String::String(std::string_view text)
    : buffer_(std::make_unique<StringBuffer>(text.data(), static_cast<int>(text.size()))) {}

// Copies the bytes but not the temporary flag, so a copy of a temporary is a kept String that
// `free` will not delete.
String::String(const String& other)
    : Object(other), buffer_(std::make_unique<StringBuffer>(*other.buffer_)) {}

String::String(const StringBuffer& buffer) : buffer_(std::make_unique<StringBuffer>(buffer)) {}

String::String(StringBuffer&& buffer)
    : buffer_(std::make_unique<StringBuffer>(std::move(buffer))) {}

String::String(TmpString tmp) {
  if (tmp.text && tmp.text->isValid()) {
    buffer_ = std::move(tmp.text->buffer_);
    // `free` leaves a String that is not temporary alive and reads its text for the log, so the
    // source must have a buffer again before the call.
    tmp.text->buffer_ = std::make_unique<StringBuffer>(0);
    free(tmp.text);
  } else {
    buffer_ = std::make_unique<StringBuffer>(0);
  }
}

String::String(int value) : String(static_cast<long long>(value)) {}

String::String(long long value) : buffer_(std::make_unique<StringBuffer>(16)) {
  buffer_->append(value);
}

String::~String() {
  if (marker_ != kMarker) {
    theLog.print(1, "tried to free invalid String");
    return;
  }
  buffer_.reset();
  cache_.reset();
  // A volatile store, so the compiler cannot drop it as a store to a dying object:
  // the marker must read wrong if this object is destroyed a second time.
  *static_cast<volatile uint32_t*>(&marker_) = 0;
}

String& String::operator=(const String& other) {
  if (this != &other) {
    *buffer_ = *other.buffer_;
    changed();
  }
  return *this;
}

String& String::operator=(const char* text) {
  // The new text is copied before anything is dropped, so `text` may point into this String's own
  // `c_str` view.
  StringBuffer fresh(text);
  *buffer_ = std::move(fresh);
  changed();
  return *this;
}

String& String::operator=(TmpString tmp) {
  // Assigning a String's own handle to it must do nothing, as `free` could otherwise delete the
  // object being assigned to. After the swap the temporary takes the old contents with it.
  if (tmp.text && tmp.text != this) {
    std::swap(buffer_, tmp.text->buffer_);
    changed();
    free(tmp.text);
  }
  return *this;
}

bool String::instanceOf(const char* typeName) const {
  return strcmp(typeName, "String") == 0 || strcmp(typeName, "Object") == 0;
}

String* String::toString() const { return new String(*this); }

// Built on the first call after a change and then reused. The buffer itself holds no terminating
// NUL, hence the copy with one extra byte.
const char* String::c_str() const {
  if (!cache_) {
    int n = length();
    cache_.reset(new char[n + 1]);
    if (n > 0) memcpy(cache_.get(), buffer_->data(), n);
    cache_[n] = '\0';
  }
  return cache_.get();
}

int String::compareIgnoreCase(const String& other) const {
  // strcasecmp's rule, but over counted bytes so embedded NULs do not end the text.
  std::string_view a = view(), b = other.view();
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = tolower(static_cast<unsigned char>(a[i]));
    int cb = tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
  }
  if (a.size() == b.size()) return 0;
  // One text is a prefix of the other here, and the result is as if the shorter ended in a zero
  // byte: "ab" against "ABC" gives -'c', which is -99.
  return a.size() < b.size() ? -tolower(static_cast<unsigned char>(b[n]))
                             : tolower(static_cast<unsigned char>(a[n]));
}

String String::substring(int begin, int end) const {
  return String(buffer_->substring(begin, end));
}

String& String::append(std::string_view text) {
  buffer_->append(text);
  changed();
  return *this;
}

String& String::append(char c) {
  buffer_->append(c);
  changed();
  return *this;
}

String& String::append(long long value) {
  buffer_->append(value);
  changed();
  return *this;
}

void String::free(String* text) {
  if (!text) return;
  if (!text->temporary_) {
    // The message is a chain of its own, flagged temporary, so releasing it does not come back to
    // this branch.
    LOG_PRINT(1, STR + "String::free: non-tmp string:" + " <" + *text + ">");
    return;
  }
  delete text;
}

// The result never points at a String the caller keeps, since the unique_ptr would delete it. An
// adopted temporary keeps its flag, so it must not be passed to `free` as well.
std::unique_ptr<String> String::adopt(TmpString tmp) {
  if (tmp.text && !tmp.text->temporary_) {
    free(tmp.text);  // logs the mistake; the caller keeps its own text
    return std::make_unique<String>(*tmp.text);
  }
  return std::unique_ptr<String>(tmp.text);
}

bool operator==(const String& a, const String& b) { return a.equals(b); }
bool operator==(const String& a, const char* b) { return a.equals(b); }

static TmpString start() { return StringChain::make(); }

TmpString operator+(StringChainMarker, const char* x) { return start() + x; }
TmpString operator+(StringChainMarker, std::string_view x) { return start() + x; }
TmpString operator+(StringChainMarker, const std::string& x) { return start() + x; }
TmpString operator+(StringChainMarker, const String& x) { return start() + x; }
TmpString operator+(StringChainMarker, char x) { return start() + x; }
TmpString operator+(StringChainMarker, int x) { return start() + x; }
TmpString operator+(StringChainMarker, long long x) { return start() + x; }

TmpString operator+(TmpString chain, const char* x) {
  // A string_view cannot be made from a null pointer, so null is replaced by visible text first.
  chain.text->append(std::string_view(x ? x : "<null>"));
  return chain;
}
TmpString operator+(TmpString chain, std::string_view x) {
  chain.text->append(x);
  return chain;
}
TmpString operator+(TmpString chain, const std::string& x) {
  chain.text->append(std::string_view(x));
  return chain;
}
TmpString operator+(TmpString chain, const String& x) {
  chain.text->append(x.view());
  return chain;
}
TmpString operator+(TmpString chain, char x) {
  chain.text->append(x);
  return chain;
}
TmpString operator+(TmpString chain, int x) {
  // The cast picks the overload: a plain int converts equally well to char and to long long, and
  // the call would be ambiguous.
  chain.text->append(static_cast<long long>(x));
  return chain;
}
TmpString operator+(TmpString chain, long long x) {
  chain.text->append(x);
  return chain;
}
