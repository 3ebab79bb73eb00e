/*
 * Refuses a project before its upload by comparing the options and the plan with the server's
 * feature summary and with the capacity of the medium. Both checks return silently when they find
 * nothing and throw at the first mismatch, so the user gets one reason at a time. The size check
 * takes a lower bound of the image and tests it against the medium; if it is too large for a CD,
 * the first type in the server's list that would hold it is suggested. No state is kept between
 * calls.
 */
#include "client/ProjectCheck.h"

#include <algorithm>

#include "client/ClientFailure.h"
#include "core/MediumCapacity.h"

namespace {
// Builds the exception without throwing it; callers write `throw refused(...)`. Failures travel as
// pointers to heap objects, so a handler has to catch ClientFailure*.
ClientFailure* refused(const std::string& option, const std::string& cannot,
                       const ServerFeatures& features) {
  return new ClientFailure(exitcode::kServer, option + ": this server " + cannot + " (it offers: " +
                                                  ProjectCheck::offers(features) + ")");
}

// CD-R and CD-RW pass without a look at the list, since dvdMedia holds the media other than CDs.
// The comparison is exact, so case matters.
bool offersMedium(const ServerFeatures& f, const std::string& medium) {
  return medium == "CD-R" || medium == "CD-RW" ||
         std::find(f.dvdMedia.begin(), f.dvdMedia.end(), medium) != f.dvdMedia.end();
}

std::string audioFormats(const ServerFeatures& f) {
  return std::string("WAV") + (f.mp3 ? ", MP3" : "") + (f.ogg ? ", Ogg Vorbis" : "");
}
}  // namespace

std::string ProjectCheck::offers(const ServerFeatures& f) {
  std::string text = "media CD-R CD-RW";
  for (const std::string& m : f.dvdMedia) text += " " + m;
  if (f.audioCD) text += "; audio CDs (" + audioFormats(f) + ")";
  text += "; up to " + std::to_string(f.maxCopies) + (f.maxCopies == 1 ? " copy" : " copies");
  if (f.verify) text += "; verification";
  if (f.overburn) text += "; overburning";
  if (f.writeProtection) text += "; write protection";
  return text;
}

void ProjectCheck::options(const ServerFeatures& f, const Options& o, const UploadPlan& plan) {
  if (!o.medium.empty() && !offersMedium(f, o.medium))
    throw refused("--medium " + o.medium, "does not write " + o.medium, f);
  if (o.verify && !f.verify) throw refused("--verify", "does not verify media", f);
  if (o.overburn && !f.overburn) throw refused("--overburn", "does not overburn", f);
  if (!f.writeProtection) {
    if (!o.writeProtection.empty())
      throw refused("--write-protection", "has no write protection", f);
    if (!o.acceptKey.empty()) throw refused("--accept-key", "has no write protection", f);
    if (o.rejectUnprotected) throw refused("--reject-unprotected", "has no write protection", f);
  }
  if (o.audio && !f.audioCD) throw refused("--audio", "does not write audio CDs", f);
  if (o.audio && !capacity::isCD(o.medium))
    throw new ClientFailure(exitcode::kUsage, "--audio writes CDs only, not " + o.medium);
  for (const UploadEntry& e : plan.entries()) {
    if (e.kind != UploadEntry::Kind::kTrack) continue;
    // A track's name is its type, not a title: forAudio stores the lower-case suffix and forImage
    // stores "iso", so an image passes here.
    if ((e.name == "mp3" && !f.mp3) || (e.name == "ogg" && !f.ogg))
      throw refused(e.localPath,
                    "decodes no " + std::string(e.name == "mp3" ? "MP3" : "Ogg Vorbis"), f);
  }
}

long long ProjectCheck::leastImageBytes(const UploadPlan& plan, const Options& o) {
  if (o.audio) return 0;
  long long bytes = 0;
  for (const UploadEntry& e : plan.entries()) {
    // Example with 2048-byte blocks: a file of 2049 bytes gives (2049 + 2047) / 2048 = 2 blocks,
    // 4096 bytes, while an empty file adds nothing.
    if (e.kind == UploadEntry::Kind::kTrack)
      bytes += e.size;
    else if (e.kind == UploadEntry::Kind::kFile)
      bytes += (e.size + capacity::kDataBlock - 1) / capacity::kDataBlock * capacity::kDataBlock;
    else
      bytes += capacity::kDataBlock;
  }
  return bytes;
}

void ProjectCheck::size(const ServerFeatures& f, const Options& o, const UploadPlan& plan) {
  std::string medium = o.medium.empty() ? "CD-R" : o.medium;
  if (capacity::isCD(medium)) {
    // ISO 9660 gives such a file no true size; only DVD and BD media, with
    // UDF, take it.
    for (const UploadEntry& e : plan.entries()) {
      // Only plain files are held to this limit; an image is a track and goes on to the capacity
      // test below.
      if (e.kind != UploadEntry::Kind::kFile || e.size < capacity::kLargeFileBytes) continue;
      std::string refusal = e.localPath + " is 4 GiB or more (" + capacity::neededMB(e.size) +
                            "): such a file fits on DVD and BD media only, not on " + medium +
                            "; nothing was sent";
      for (const std::string& other : f.dvdMedia)
        if (capacity::tooLarge(leastImageBytes(plan, o), other, false, false).empty()) {
          refusal += " (this server also writes " + other + ": --medium " + other + ")";
          break;
        }
      throw new ClientFailure(exitcode::kLocalFile, refusal);
    }
  }
  long long bytes = leastImageBytes(plan, o);
  // An empty text from tooLarge means that the project fits. The user's overburn choice counts for
  // the chosen medium, but suggested media are tested without it.
  std::string refusal = capacity::tooLarge(bytes, medium, o.overburn, false);
  if (refusal.empty()) return;
  refusal += "; nothing was sent";
  if (capacity::isCD(medium)) {
    for (const std::string& dvd : f.dvdMedia) {
      if (capacity::tooLarge(bytes, dvd, false, false).empty()) {
        refusal += " (this server also writes " + dvd + ": --medium " + dvd + ")";
        break;
      }
    }
  }
  throw new ClientFailure(exitcode::kLocalFile, refusal);
}
