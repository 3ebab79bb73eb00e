/*
 * Walks an Ogg stream page by page without storing the bodies: it gathers each header, adds up its
 * segment table and counts the body bytes down. The state carries over between calls, so headers
 * and bodies may be split anywhere. lost_ is never cleared, so one bad header settles the verdict.
 */
#include "protocol/OggStreamCheck.h"

#include <algorithm>
#include <cstring>

void OggStreamCheck::feed(const unsigned char* bytes, size_t count) {
  while (count > 0 && !lost_) {
    if (inBody_) {
      size_t n = static_cast<size_t>(std::min<unsigned long long>(body_, count));
      body_ -= n;
      bytes += n;
      count -= n;
      if (body_ == 0) {
        inBody_ = false;
        pages_ += 1;
      }
      continue;
    }
    size_t n = std::min(need_ - have_, count);
    std::memcpy(header_ + have_, bytes, n);
    have_ += n;
    bytes += n;
    count -= n;
    if (have_ < need_) continue;
    if (need_ == kHeader) {
      // "OggS" and the stream structure version 0.
      if (std::memcmp(header_, "OggS", 4) != 0 || header_[4] != 0) {
        lost_ = true;
        return;
      }
      // Byte 26 is the segment count: with 3 segments need_ becomes 30 and gathering goes on.
      need_ = kHeader + header_[26];
      if (have_ < need_) continue;
    }
    body_ = 0;
    for (size_t i = kHeader; i < need_; ++i) body_ += header_[i];
    lastType_ = header_[5];
    have_ = 0;
    need_ = kHeader;
    if (body_ == 0)
      pages_ += 1;
    else
      inBody_ = true;
  }
}

bool OggStreamCheck::complete() const {
  return !lost_ && !inBody_ && have_ == 0 && pages_ > 0 && (lastType_ & 4) != 0;
}
