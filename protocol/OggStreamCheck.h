// Follows the pages of an Ogg stream as its bytes pass by, to tell a
// complete stream from a truncated one: a complete Ogg Vorbis file ends with
// a page that carries the end-of-stream flag, exactly at the end of its last
// page. ogg123 decodes a truncated file without complaint; this check lets
// the converter refuse it.
//
// Pure and incremental: feed any split of the bytes, then ask complete().
#pragma once

#include <cstddef>

class OggStreamCheck {
 public:
  void feed(const unsigned char* bytes, size_t count);
  // The bytes so far are whole pages and the last one ends a stream.
  bool complete() const;
  // The bytes so far began as an Ogg stream and stayed one (they may end
  // inside a page).
  bool isOgg() const { return !lost_ && (pages_ > 0 || inBody_ || need_ > kHeader); }
  // Pages seen whole so far.
  long pages() const { return pages_; }

 private:
  static constexpr size_t kHeader = 27;  // fixed part of a page header

  unsigned char header_[kHeader + 255] = {};
  size_t have_ = 0;              // bytes of the current page header collected
  size_t need_ = kHeader;        // header bytes wanted (27, then 27 + segments)
  unsigned long long body_ = 0;  // body bytes of the current page still to pass
  bool inBody_ = false;
  bool lost_ = false;  // bytes that were no page: never complete
  int lastType_ = 0;   // header type of the last whole page
  long pages_ = 0;
};
