// The completeness check of an Ogg stream as the converter feeds it: the
// verdict must not depend on how the bytes are split (an upload arrives in
// blocks of any size), and a complete stream is an Ogg stream.
#include <algorithm>
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "protocol/OggStreamCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the split; the rest is the stream.
  const size_t step = 1 + data[0] % 64;
  ++data;
  --size;
  OggStreamCheck whole, pieces, bytes;
  whole.feed(data, size);
  for (size_t at = 0; at < size; at += step) pieces.feed(data + at, std::min(step, size - at));
  for (size_t at = 0; at < size; ++at) bytes.feed(data + at, 1);
  for (const OggStreamCheck* other : {&pieces, &bytes}) {
    fuzz::check(other->complete() == whole.complete());
    fuzz::check(other->isOgg() == whole.isOgg());
    fuzz::check(other->pages() == whole.pages());
  }
  if (whole.complete()) fuzz::check(whole.isOgg() && whole.pages() > 0);
  // A page is at least its 27-byte header.
  fuzz::check(whole.pages() <= static_cast<long>(size / 27));
  return 0;
}
