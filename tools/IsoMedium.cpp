#include "tools/IsoMedium.h"

#include <cdio/bytesex.h>
extern "C" {
#include <cdio/utf8.h>
}
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr long kVolumeDescriptors = 16;  // the set starts at the session's block 16
constexpr int kMaxDescriptors = 32;      // a set longer than this is not read
// How far after the end of a session's volume the next session's
// descriptors are looked for: the gap between CD sessions (lead-out, lead-in,
// pre-gap) is 11400 blocks after the first and 6900 after later ones; a
// DVD±R session starts at the next 16-block boundary.
constexpr long kMaxSessionGap = 65536;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool isDescriptor(const uint8_t* block, int type) {
  return block[0] == type && memcmp(block + 1, ISO_STANDARD_ID, 5) == 0;
}

bool isJoliet(const iso9660_svd_t& svd) {
  const char* e = svd.escape_sequences;
  return e[0] == '%' && e[1] == '/' && (e[2] == '@' || e[2] == 'C' || e[2] == 'E');
}

// What a record's Rock Ridge entries (in its system use area, and in the
// continuation area a CE entry names) say: the name (NM), a child link (CL,
// the block of a directory moved to rr_moved), the mark of such a moved
// directory (RE), and whether there were any Rock Ridge entries at all.
struct RockRidge {
  bool present = false;
  bool moved = false;
  long childLink = -1;
  std::string name;
  bool hasName = false;
};

void parseEntries(const uint8_t* area, size_t length, RockRidge& rr, long& ceBlock, long& ceOffset,
                  long& ceSize) {
  size_t at = 0;
  while (at + 4 <= length) {
    size_t entryLength = area[at + 2];
    if (entryLength < 4 || at + entryLength > length) break;
    const uint8_t* e = area + at;
    if ((e[0] == 'P' && e[1] == 'X') || (e[0] == 'N' && e[1] == 'M') ||
        (e[0] == 'R' && e[1] == 'R'))
      rr.present = true;
    if (e[0] == 'R' && e[1] == 'E') rr.moved = rr.present = true;
    if (e[0] == 'C' && e[1] == 'L' && entryLength >= 12) {
      rr.childLink = le32(e + 4);
      rr.present = true;
    }
    if (e[0] == 'N' && e[1] == 'M' && entryLength >= 5) {
      // Flags 2 and 4 stand for "." and ".."; otherwise the bytes are a
      // piece of the name, continued by the next NM entry.
      if ((e[4] & 6) == 0) rr.name.append(reinterpret_cast<const char*>(e + 5), entryLength - 5);
      rr.hasName = true;
    }
    if (e[0] == 'C' && e[1] == 'E' && entryLength >= 28) {
      ceBlock = le32(e + 4);
      ceOffset = le32(e + 12);
      ceSize = le32(e + 20);
    }
    if (e[0] == 'S' && e[1] == 'T') break;  // the end of the entries
    at += entryLength;
  }
}

// The Rock Ridge entries of the directory record `record`; `read` reads
// blocks (for continuation areas, at most a few of them).
template <class Read>
RockRidge rockRidge(const uint8_t* record, size_t length, Read read) {
  RockRidge rr;
  size_t nameLength = record[32];
  size_t at = 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
  long ceBlock = -1, ceOffset = 0, ceSize = 0;
  if (at < length) parseEntries(record + at, length - at, rr, ceBlock, ceOffset, ceSize);
  uint8_t block[IsoMedium::kBlock];
  for (int hops = 0; hops < 4 && ceBlock >= 0; ++hops) {
    long offset = ceOffset, size = ceSize, lsn = ceBlock;
    ceBlock = -1;
    if (offset < 0 || size <= 0 || offset + size > IsoMedium::kBlock) break;
    if (read(block, lsn, 1) != IsoMedium::kBlock) break;
    parseEntries(block + offset, static_cast<size_t>(size), rr, ceBlock, ceOffset, ceSize);
  }
  return rr;
}

}  // namespace

std::unique_ptr<IsoMedium> IsoMedium::open(const std::string& path, int fd, bool throughDescriptor,
                                           std::string& error) {
  // The descriptor's /proc name makes the library open the very file the
  // caller checked, while the caller still holds the rights it opened it with.
  std::string name = throughDescriptor ? "/proc/self/fd/" + std::to_string(fd) : path;
  iso9660_t* iso = iso9660_open_ext(name.c_str(), ISO_EXTENSION_NONE);
  if (!iso) {
    error = "no ISO 9660 file system on " + path;
    return nullptr;
  }
  return std::unique_ptr<IsoMedium>(new IsoMedium(iso, fd));
}

IsoMedium::IsoMedium(iso9660_t* iso, int fd) : iso_(iso), fd_(fd) {}

IsoMedium::~IsoMedium() { iso9660_close(iso_); }

long IsoMedium::read(void* buffer, long lsn, long blocks) {
  // The library counts blocks in 32 bits: a block number from the image
  // beyond that would wrap around to some early block of the medium.
  if (lsn < 0 || blocks <= 0 || lsn > std::numeric_limits<lsn_t>::max() - blocks) return 0;
  return iso9660_iso_seek_read(iso_, buffer, static_cast<lsn_t>(lsn), blocks);
}

long IsoMedium::lastSessionStart() {
  struct stat info;
  if (fd_ >= 0 && fstat(fd_, &info) == 0 && S_ISBLK(info.st_mode)) {
    struct cdrom_multisession session {};
    session.addr_format = CDROM_LBA;
    if (ioctl(fd_, CDROMMULTISESSION, &session) == 0 && session.xa_flag) return session.addr.lba;
    return 0;
  }
  uint8_t block[kBlock];
  long start = 0;
  for (;;) {
    if (read(block, start + kVolumeDescriptors, 1) != kBlock || !isDescriptor(block, 1))
      return start;
    // The image tool records a later session's volume size from the
    // session's own start (its extents count from the disc's start).
    long end = start + static_cast<long>(le32(block + 80));
    // The next session lies after this one's start even when the volume
    // size says 0 (an image can say anything): else this very session would
    // be found again and again.
    end = std::max(end, start + 1);
    long next = -1;
    for (long b = end; b < end + kMaxSessionGap; ++b) {
      long got = read(block, b + kVolumeDescriptors, 1);
      if (got != kBlock) break;  // the image ends
      if (isDescriptor(block, 1)) {
        next = b;
        break;
      }
    }
    if (next < 0) return start;
    start = next;
  }
}

bool IsoMedium::readSession(long start, std::string& error) {
  uint8_t block[kBlock];
  if (read(block, start + kVolumeDescriptors, 1) != kBlock || !isDescriptor(block, 1)) {
    error = "no ISO 9660 volume at block " + std::to_string(start);
    return false;
  }
  memcpy(&pvd_, block, sizeof pvd_);
  start_ = start;
  bool joliet = false;
  for (int i = 1; i < kMaxDescriptors; ++i) {
    if (read(block, start + kVolumeDescriptors + i, 1) != kBlock) break;
    if (memcmp(block + 1, ISO_STANDARD_ID, 5) != 0 || block[0] == 255) break;
    if (block[0] == 2) {
      memcpy(&svd_, block, sizeof svd_);
      if (isJoliet(svd_)) {
        joliet = true;
        break;
      }
    }
  }
  // Rock Ridge when the root's own records carry it (the "." record of a
  // Rock Ridge volume always does).
  naming_ = joliet ? Naming::kJoliet : Naming::kIso;
  Entry primaryRoot = root();
  if (naming_ == Naming::kJoliet) {
    primaryRoot.extent = from_733(pvd_.root_directory_record.extent);
    primaryRoot.size = from_733(pvd_.root_directory_record.size);
  }
  if (read(block, primaryRoot.extent, 1) == kBlock) {
    for (size_t at = 0; at < kBlock && block[at] != 0;) {
      size_t length = block[at];
      if (at + length > static_cast<size_t>(kBlock) || length < 34) break;
      auto reader = [this](void* b, long lsn, long n) { return read(b, lsn, n); };
      if (rockRidge(block + at, length, reader).present) {
        naming_ = Naming::kRockRidge;
        break;
      }
      at += length;
    }
  }
  return true;
}

std::string IsoMedium::preparer() const {
  char* text = iso9660_get_preparer_id(&pvd_);
  std::string result = text ? text : "";
  free(text);
  while (!result.empty() && result.back() == ' ') result.pop_back();
  return result;
}

long IsoMedium::volumeEnd() const {
  return start_ + static_cast<long>(from_733(pvd_.volume_space_size));
}

IsoMedium::Entry IsoMedium::root() const {
  const iso9660_dir_t& record =
      naming_ == Naming::kJoliet ? svd_.root_directory_record : pvd_.root_directory_record;
  Entry entry;
  entry.name = "/";
  entry.directory = true;
  entry.extent = from_733(record.extent);
  entry.size = from_733(record.size);
  return entry;
}

const char* IsoMedium::naming() const {
  return naming_ == Naming::kRockRidge ? "Rock Ridge"
         : naming_ == Naming::kJoliet  ? "Joliet"
                                       : "ISO 9660";
}

bool IsoMedium::parseRecord(const uint8_t* record, size_t length, Entry& entry, bool& skip) {
  size_t nameLength = record[32];
  if (33 + nameLength > length) return false;
  skip = nameLength == 1 && (record[33] == 0 || record[33] == 1);  // "." and ".."
  if (skip) return true;
  entry.extent = le32(record + 2);
  entry.size = le32(record + 10);
  entry.directory = (record[25] & ISO_DIRECTORY) != 0;
  const char* raw = reinterpret_cast<const char*>(record + 33);
  if (naming_ == Naming::kJoliet) {
    cdio_utf8_t* utf8 = nullptr;
    if (!cdio_charset_to_utf8(raw, nameLength & ~size_t(1), &utf8, "UCS-2BE") || !utf8)
      return false;
    entry.name = utf8;
    free(utf8);
    size_t version = entry.name.rfind(';');
    if (version != std::string::npos) entry.name.erase(version);
    return true;
  }
  if (naming_ == Naming::kRockRidge) {
    auto reader = [this](void* b, long lsn, long n) { return read(b, lsn, n); };
    RockRidge rr = rockRidge(record, length, reader);
    if (rr.moved) {
      skip = true;  // shown where its child link stands
      return true;
    }
    if (rr.hasName && !rr.name.empty()) {
      entry.name = rr.name;
      if (rr.childLink >= 0) {
        entry.directory = true;
        entry.extent = static_cast<uint32_t>(rr.childLink);
        entry.size = 0;  // read from the moved directory's "." record
      }
      return true;
    }
  }
  std::string iso(raw, nameLength);
  std::string translated(nameLength + 1, '\0');
  int n = iso9660_name_translate_ext(iso.c_str(), translated.data(), 0);
  translated.resize(n > 0 ? static_cast<size_t>(n) : 0);
  entry.name = translated;
  return true;
}

bool IsoMedium::readDirectory(const Entry& dir, std::vector<Entry>& entries, std::string& error) {
  uint8_t block[kBlock];
  uint64_t size = dir.size;
  if (size == 0) {
    // A relocated directory: its size is in its own "." record.
    if (read(block, dir.extent, 1) != kBlock || block[0] < 34) {
      error = "cannot read the directory at block " + std::to_string(dir.extent);
      return false;
    }
    size = le32(block + 10);
  }
  uint64_t blocks = (size + kBlock - 1) / kBlock;
  bool continued = false;  // the previous record has a further extent
  for (uint64_t b = 0; b < blocks; ++b) {
    if (read(block, static_cast<long>(dir.extent + b), 1) != kBlock) {
      error = "cannot read the directory at block " + std::to_string(dir.extent + b);
      return false;
    }
    for (size_t at = 0; at < kBlock && block[at] != 0;) {
      size_t length = block[at];
      if (length < 34 || at + length > static_cast<size_t>(kBlock)) {
        error = "broken directory record at block " + std::to_string(dir.extent + b);
        return false;
      }
      Entry entry;
      bool skip = false;
      if (!parseRecord(block + at, length, entry, skip)) {
        error = "broken directory record at block " + std::to_string(dir.extent + b);
        return false;
      }
      bool multiExtent = (block[at + 25] & ISO_MULTIEXTENT) != 0;
      if (!skip) {
        // A file of several extents (4 GiB and more) is one file, its
        // extents written one after the other.
        if (continued && !entries.empty() && entries.back().name == entry.name)
          entries.back().size += entry.size;
        else
          entries.push_back(entry);
      }
      continued = multiExtent;
      at += length;
    }
  }
  return true;
}
