/*
 * Breaks a time down into local calendar fields with localtime_r, which fills a struct of the
 * caller rather than shared storage, and prints them; tm_year counts from 1900 and tm_mon from 0,
 * hence the additions.
 */
#include "burn/JobTime.h"

#include <stdio.h>

namespace {

struct tm localParts(time_t when) {
  struct tm parts {};
  localtime_r(&when, &parts);
  return parts;
}

}  // namespace

std::string defaultVolumeId(time_t when) {
  struct tm t = localParts(when);
  char text[64];
  snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min);
  return text;
}

std::string defaultVolumeId() { return defaultVolumeId(time(nullptr)); }

std::string jobTimeText(time_t when) {
  struct tm t = localParts(when);
  char text[64];
  snprintf(text, sizeof text, "%d%02d%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}
