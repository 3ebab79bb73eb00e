// The program's text type: bytes in a StringBuffer, a cached C-string view,
// and the temporary-text convention.
//
// Temporary texts: a concatenation chain starts at the marker STR and makes
// exactly one heap String, flagged temporary:
//
//     theLog.print(2, STR + "writer = " + id + ", device = " + device);
//
// The chain's value is a TmpString; the operation that receives it owns the
// String and releases it when done, whether it used it or not. Texts a caller
// keeps are plain Strings and are never released by a receiver; String::free
// on one only logs the mistake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/Object.h"
#include "core/StringBuffer.h"

class String;

// The value of a concatenation chain: a heap String flagged temporary. It is a
// plain handle; whoever receives it must adopt it (String::adopt) or free it.
struct TmpString {
  String* text;
};

class String : public Object {
 public:
  String();
  String(const char* text);  // NOLINT: null gives "<null>"
  String(const char* bytes, int count);
  String(std::string_view text);  // NOLINT
  String(const String& other);
  explicit String(const StringBuffer& buffer);
  explicit String(StringBuffer&& buffer);
  // Takes over the buffer of a temporary String, which is then released.
  String(TmpString tmp);  // NOLINT
  explicit String(int value);
  explicit String(long long value);
  ~String() override;

  String& operator=(const String& other);
  String& operator=(const char* text);
  // Swaps contents with a temporary String and releases it.
  String& operator=(TmpString tmp);

  bool instanceOf(const char* typeName) const override;
  String* toString() const override;

  int length() const { return buffer_->length(); }
  bool empty() const { return length() == 0; }
  char charAt(int index) const { return buffer_->charAt(index); }
  // NUL-terminated view, valid until the next change of this String.
  const char* c_str() const;
  std::string_view view() const { return buffer_->view(); }
  std::string str() const { return std::string(view()); }
  const StringBuffer& buffer() const { return *buffer_; }

  bool equals(const String& other) const { return view() == other.view(); }
  bool equals(const char* text) const { return buffer_->equals(text); }
  bool equalsIgnoreCase(const String& other) const { return compareIgnoreCase(other) == 0; }
  bool equalsIgnoreCase(const char* text) const { return buffer_->equalsIgnoreCase(text); }
  // Difference of the first lower-cased bytes that differ (strcasecmp's order).
  int compareIgnoreCase(const String& other) const;
  bool startsWith(const char* text) const { return buffer_->startsWith(text); }
  bool endsWith(const char* text) const { return buffer_->endsWith(text); }
  int indexOf(const char* text, int from = 0) const { return buffer_->indexOf(text, from); }
  int lastIndexOf(const char* text) const { return buffer_->lastIndexOf(text); }
  String substring(int begin) const { return substring(begin, length()); }
  String substring(int begin, int end) const;

  // Appending, used by the chain and by callers that build a kept text.
  String& append(std::string_view text);
  String& append(char c);
  String& append(long long value);

  bool isTemporary() const { return temporary_; }
  // True while the object is alive (the validity marker is intact).
  bool isValid() const { return marker_ == kMarker; }

  // Deletes a temporary String; on a kept one it only logs
  // "String::free: non-tmp string: <text>" and leaves it usable.
  static void free(String* text);
  // Receivers of a chain: own the temporary (null stays null).
  static std::unique_ptr<String> adopt(TmpString tmp);

 private:
  friend struct StringChain;
  static constexpr uint32_t kMarker = 0x53747221;  // "Str!"

  void changed() { cache_.reset(); }

  std::unique_ptr<StringBuffer> buffer_;
  mutable std::unique_ptr<char[]> cache_;
  bool temporary_ = false;
  uint32_t marker_ = kMarker;
};

bool operator==(const String& a, const String& b);
bool operator==(const String& a, const char* b);

// The process-wide start of every concatenation chain; never modified.
struct StringChain {
  static TmpString make() {
    String* s = new String();
    s->temporary_ = true;
    return {s};
  }
};
inline constexpr struct StringChainMarker {
} STR{};

TmpString operator+(StringChainMarker, const char* x);
TmpString operator+(StringChainMarker, std::string_view x);
TmpString operator+(StringChainMarker, const std::string& x);
TmpString operator+(StringChainMarker, const String& x);
TmpString operator+(StringChainMarker, char x);
TmpString operator+(StringChainMarker, int x);
TmpString operator+(StringChainMarker, long long x);
TmpString operator+(TmpString chain, const char* x);
TmpString operator+(TmpString chain, std::string_view x);
TmpString operator+(TmpString chain, const std::string& x);
TmpString operator+(TmpString chain, const String& x);
TmpString operator+(TmpString chain, char x);
TmpString operator+(TmpString chain, int x);
TmpString operator+(TmpString chain, long long x);
inline TmpString operator+(TmpString chain, unsigned x) {
  return chain + static_cast<long long>(x);
}
inline TmpString operator+(TmpString chain, long x) { return chain + static_cast<long long>(x); }
inline TmpString operator+(TmpString chain, unsigned long x) {
  return chain + static_cast<long long>(x);
}
