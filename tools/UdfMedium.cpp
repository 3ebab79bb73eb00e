/*
 * Lets libudfread read a UDF file system through a plain descriptor, shifted so that a session
 * looks like a whole medium. open() hands the library a reader holding descriptor and start;
 * file() looks up a path and turns the library's session-relative block numbers into the medium's.
 */
#include "tools/UdfMedium.h"

#include <udfread/blockinput.h>
#include <udfread/udfread.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr long kBlock = UDF_BLOCK_SIZE;
}

// libudfread reads blocks through this: block 0 is the session's start.
struct UdfMedium::Input : udfread_block_input {
  int fd = -1;
  long start = 0;
};

namespace {

int readBlocks(udfread_block_input* input, uint32_t lba, void* buffer, uint32_t blocks,
               int /*flags*/) {
  auto* in = static_cast<UdfMedium::Input*>(input);
  size_t want = static_cast<size_t>(blocks) * kBlock;
  // Widened before the addition, so that large positions do not overflow: start 1000 and lba 16
  // give byte 1016 * 2048 = 2080768.
  off_t at = (static_cast<off_t>(in->start) + lba) * kBlock;
  size_t done = 0;
  while (done < want) {
    ssize_t n = pread(in->fd, static_cast<char*>(buffer) + done, want - done,
                      at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done / kBlock);  // whole blocks read
}

}  // namespace

std::unique_ptr<UdfMedium> UdfMedium::open(int fd, long start) {
  auto input = std::make_unique<Input>();
  input->close = nullptr;  // the caller owns the descriptor
  input->read = readBlocks;
  input->size = nullptr;
  input->fd = fd;
  input->start = start;
  udfread* udf = udfread_init();
  if (!udf) return nullptr;
  if (udfread_open_input(udf, input.get()) < 0) {
    udfread_close(udf);
    return nullptr;
  }
  // The library goes on using the raw pointer; moving the unique_ptr leaves the Input at its
  // address.
  return std::unique_ptr<UdfMedium>(new UdfMedium(std::move(input), udf));
}

UdfMedium::UdfMedium(std::unique_ptr<Input> input, udfread* udf)
    : input_(std::move(input)), udf_(udf) {}

// The handle is closed while input_ still exists: members are destroyed after this body.
UdfMedium::~UdfMedium() { udfread_close(udf_); }

bool UdfMedium::file(const std::string& path, uint64_t& size, uint64_t& block) {
  UDFFILE* file = udfread_file_open(udf_, path.c_str());
  if (!file) return false;
  int64_t bytes = udfread_file_size(file);
  bool found = false;
  // An empty file has no first block and counts as not found; size and block stay untouched.
  if (bytes > 0) {
    // Rounded up: 10000 bytes take (10000 + 2047) / 2048 = 5 blocks, so with first 300 the last
    // must be 304.
    uint64_t blocks = (static_cast<uint64_t>(bytes) + kBlock - 1) / kBlock;
    uint32_t first = udfread_file_lba(file, 0);
    // One run: the last block follows the first by the file's length.
    // (Block numbers of libudfread are 32-bit, as UDF's are.)
    found = first != 0 && blocks - 1 <= UINT32_MAX &&
            udfread_file_lba(file, static_cast<uint32_t>(blocks - 1)) == first + blocks - 1;
    if (found) {
      size = static_cast<uint64_t>(bytes);
      block = static_cast<uint64_t>(input_->start) + first;
    }
  }
  udfread_file_close(file);
  return found;
}
