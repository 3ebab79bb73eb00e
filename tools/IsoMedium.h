// A medium (a drive's device file or a disc image file) read as ISO 9660
// through libiso9660: its sessions, the volume descriptors of a session, and
// the directory tree with Rock Ridge names (Joliet names when the volume
// has no Rock Ridge entries, plain ISO 9660 names when it has neither).
//
// libiso9660 reads the sectors and decodes the records: volume descriptors,
// directory records, Rock Ridge names, Joliet's UCS-2 names. Two things it
// cannot do are done here: a file system whose volume descriptors are not at
// block 16 of the medium (every later session of a CD or DVD±R: its
// descriptors sit at the session's own start + 16 while its extents count
// from the disc's start), and Rock Ridge's deep-directory relocation (a
// directory below the eighth level is moved to "rr_moved"; its place holds a
// child link, CL, and the moved copy is marked RE). So this class walks the
// directory extents itself, record by record, with the library's decoders.
#pragma once

#include <cdio/iso9660.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IsoMedium {
 public:
  static constexpr long kBlock = 2048;

  struct Entry {
    std::string name;  // as the reader sees it (Rock Ridge, Joliet or ISO)
    bool directory = false;
    uint32_t extent = 0;  // first block
    uint64_t size = 0;    // bytes
  };

  // Opens the medium `path` that the caller opened as `fd` (kept open by the
  // caller, which keeps the rights of its own open). With `throughDescriptor`
  // the library reads that very open file (a drive opened with rights the
  // caller drops afterwards); otherwise it opens `path` itself with the
  // caller's present rights. Null with `error` set when the medium holds no
  // ISO 9660 file system.
  static std::unique_ptr<IsoMedium> open(const std::string& path, int fd, bool throughDescriptor,
                                         std::string& error);
  ~IsoMedium();
  IsoMedium(const IsoMedium&) = delete;
  IsoMedium& operator=(const IsoMedium&) = delete;

  // The first block of the last session: the drive's multi-session answer
  // for a device; for an image file, the last of the chain of volume
  // descriptor sets that follow each other (each session's volume ends where
  // its primary descriptor says; the next one's descriptors come after the
  // gap). 0 for a single session.
  long lastSessionStart();

  // Reads the volume descriptors of the session starting at block `start`.
  // False with `error` set when block start + 16 holds no primary descriptor.
  bool readSession(long start, std::string& error);
  // Of the session read last: the preparer text (trailing blanks removed),
  // the block its volume ends at (its start plus its volume size), the root.
  std::string preparer() const;
  long volumeEnd() const;
  Entry root() const;
  // Which names the tree gives: "Rock Ridge", "Joliet" or "ISO 9660".
  const char* naming() const;

  // The entries of directory `dir` ("." and "..", and the directories Rock
  // Ridge relocated, left out; a child link stands for its directory).
  // False with `error` set when a block cannot be read.
  bool readDirectory(const Entry& dir, std::vector<Entry>& entries, std::string& error);
  // Reads `blocks` blocks from block `lsn`; returns the bytes read (0 for a
  // block number the library cannot address).
  long read(void* buffer, long lsn, long blocks);

 private:
  explicit IsoMedium(iso9660_t* iso, int fd);
  bool parseRecord(const uint8_t* record, size_t length, Entry& entry, bool& skip);

  iso9660_t* iso_;
  int fd_;          // the caller's descriptor (for the drive's session query), or -1
  long start_ = 0;  // of the session read last
  iso9660_pvd_t pvd_{};
  iso9660_svd_t svd_{};
  enum class Naming { kRockRidge, kJoliet, kIso } naming_ = Naming::kIso;
};
