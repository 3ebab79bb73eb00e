/*
 * Decides whether a project fits on a disc and words the refusal when it does not. The type name
 * picks a block count, the block size turns it into bytes, and tooLarge compares the project with
 * the result.
 */
#include "core/MediumCapacity.h"

namespace capacity {

namespace {
constexpr long long kMB = 1024 * 1024;
}

bool isDVD(const std::string& medium) { return medium.rfind("DVD", 0) == 0; }

bool isBD(const std::string& medium) { return medium == "BD-R" || medium == "BD-RE"; }

bool isCD(const std::string& medium) { return !isDVD(medium) && !isBD(medium); }

// The overburn flag matters for CDs alone, since the DVD and BD branches return first.
long long limitBlocks(const std::string& medium, bool overburn) {
  if (medium == "DVD-R" || medium == "DVD-RW") return kDVDMinusBlocks;
  if (isDVD(medium)) return kDVDPlusBlocks;
  if (isBD(medium)) return kBDBlocks;
  return overburn ? kOverburnCDBlocks : kCDBlocks;
}

long long limitBytes(const std::string& medium, bool overburn, bool audio) {
  return limitBlocks(medium, overburn) * (audio && isCD(medium) ? kAudioBlock : kDataBlock);
}

std::string mediumWords(const std::string& medium) {
  if (isBD(medium)) return "a single-layer BD";
  return isDVD(medium) ? "a single-layer DVD" : "a CD";
}

std::string neededMB(long long bytes) { return std::to_string((bytes + kMB - 1) / kMB) + " MB"; }

std::string limitMB(long long bytes) { return std::to_string(bytes / kMB) + " MB"; }

std::string tooLarge(long long bytes, const std::string& medium, bool overburn, bool audio) {
  long long limit = limitBytes(medium, overburn, audio);
  if (bytes <= limit) return "";
  // One byte over the plain CD data limit reads as 703 MB against 702 MB: rounding in opposite
  // directions keeps the needed figure above the limit shown.
  return "the project needs " + neededMB(bytes) + ", more than fits on " + mediumWords(medium) +
         " (at most " + limitMB(limit) + ")";
}

}  // namespace capacity
