/*
 * Sorts a line by its first word and a HINT further by its text, where the first matching test
 * wins. Fields that a kind does not use keep their defaults, and an unmatched HINT becomes a
 * message, so a new server text is still shown.
 */
#include "client/JobEvent.h"

#include <cstdio>
#include <cstdlib>

JobEvent JobEvent::parse(const std::string& line) {
  JobEvent e;
  size_t blank = line.find(' ');
  std::string kind = line.substr(0, blank);
  e.text = blank == std::string::npos ? "" : line.substr(blank + 1);
  const std::string& t = e.text;
  if (kind == "INFO") {
    e.kind = Kind::kInfo;
    return e;
  }
  if (kind == "CDRECORD" || kind == "MKISOFS" || kind == "QVNverify") {
    e.kind = Kind::kToolLine;
    // Keeps the tool's name in front for display; JobMonitor cuts it off before it looks for error
    // words.
    e.text = line;
    return e;
  }
  if (kind != "HINT") return e;

  auto step = [&](const char* name) {
    e.kind = Kind::kStep;
    e.text = name;
  };
  long long x = 0, y = 0, z = 0;
  double p = 0;
  char rest = 0;
  // The %c catches trailing text: "rank 3" converts one value and matches, "rank 3 x" converts two
  // and ends as a message.
  if (std::sscanf(t.c_str(), "rank %lld%c", &x, &rest) == 1) {
    e.kind = Kind::kRank;
    e.a = x;
  } else if (t == "writer reserved") {
    e.kind = Kind::kWriterReserved;
  } else if (t == "CD detected" || t == "Medium detected. Reading TOC...") {
    e.kind = Kind::kMediumDetected;
  } else if (t == "making image") {
    step("image");
  } else if (t == "image ready") {
    e.kind = Kind::kStepDone;
  } else if (t == "cdrecord started" || t == "growisofs started") {
    step("write");
  } else if (t == "verifying") {
    step("verify");
  } else if (t == "blanking TOC") {
    step("blank");
  } else if (t == "dvd-format started") {
    step("format");
  } else if (t.rfind("percentDone ", 0) == 0) {
    char* end = nullptr;
    p = std::strtod(t.c_str() + 12, &end);
    // No number was read after the 12 characters of "percentDone ", so the line is shown as text.
    if (end == t.c_str() + 12) return e.kind = Kind::kMessage, e;
    e.kind = Kind::kPercent;
    e.percent = p;
  } else if (std::sscanf(t.c_str(), "Track %*d: %lld of %lld", &x, &y) == 2) {
    // %*d skips the track number without counting it: "Track 01: 5 of 60 MB" converts two values,
    // a = 5 and b = 60.
    e.kind = Kind::kTrack;
    e.a = x;
    e.b = y;
  } else if (t == "fixating") {
    e.kind = Kind::kFixating;
  } else if (t == "CD was closed") {
    e.kind = Kind::kClosed;
  } else if (std::sscanf(t.c_str(), "capacity %lld %lld %lld", &x, &y, &z) == 3) {
    e.kind = Kind::kCapacity;
    e.a = x;
    e.b = y;
    e.c = z;
  } else if (t.rfind("KByte ", 0) == 0 || t.rfind("msinfo ", 0) == 0 || t.rfind("files ", 0) == 0 ||
             t.rfind("tracks ", 0) == 0) {
    e.kind = Kind::kDetail;
  } else {
    e.kind = Kind::kMessage;
  }
  return e;
}
