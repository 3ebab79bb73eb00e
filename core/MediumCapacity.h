// How much fits on the largest medium of a type: the limit against which a
// project is checked before anything is uploaded (lumbrin) and before a
// writer is reserved (the server). Both sides use this one table, so the
// client refuses exactly what the server would refuse, with the same text.
//
// A CD is an 80-minute CD-R or CD-RW (359849 blocks: 702 MB of data, or
// 80 minutes of audio in 2352-byte blocks); with overburning, a 90-minute
// disc (405000 blocks). A DVD is single-layer: 2298496 blocks on DVD-R and
// DVD-RW, 2295104 on DVD+R and DVD+RW (about 4.7 GB). A BD (BD-R, BD-RE) is
// single-layer as well: 12219392 blocks (25 GB), the whole user area when
// no spare area is formatted for defect management.
#pragma once

#include <string>

namespace capacity {

constexpr long long kDataBlock = 2048;
constexpr long long kAudioBlock = 2352;
constexpr long long kCDBlocks = 359849;
constexpr long long kOverburnCDBlocks = 405000;
constexpr long long kDVDMinusBlocks = 2298496;
constexpr long long kDVDPlusBlocks = 2295104;
constexpr long long kBDBlocks = 12219392;
// The largest file an ISO 9660 directory record can give its true size:
// a file of this size or more needs UDF (and never fits on a CD).
constexpr long long kLargeFileBytes = 4LL * 1024 * 1024 * 1024;

bool isDVD(const std::string& medium);
bool isBD(const std::string& medium);  // "BD-R", "BD-RE"
// Neither a DVD nor a BD: a CD-R or CD-RW (also an unset type).
bool isCD(const std::string& medium);
// The most blocks a medium of this type holds ("CD-R", "CD-RW", "DVD+RW",
// "BD-R", ...; anything neither a DVD nor a BD counts as a CD).
long long limitBlocks(const std::string& medium, bool overburn);
// In bytes: data blocks, or audio blocks for an audio CD.
long long limitBytes(const std::string& medium, bool overburn, bool audio);
// "a CD", "a single-layer DVD" or "a single-layer BD".
std::string mediumWords(const std::string& medium);
// Bytes as whole MB (MiB): rounded up for a size, down for a limit.
std::string neededMB(long long bytes);
std::string limitMB(long long bytes);
// "" when `bytes` fits, else the refusal: "the project needs 800 MB, more
// than fits on a CD (at most 702 MB)".
std::string tooLarge(long long bytes, const std::string& medium, bool overburn, bool audio);

}  // namespace capacity
