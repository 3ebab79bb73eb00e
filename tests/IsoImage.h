// Reading the disc images the simulated writers produce, with isoinfo (from
// genisoimage), for the black-box tests.
#pragma once

#include <cstdio>
#include <string>

namespace iso {

// The standard output of `command` (run by the shell: test code only).
inline std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The paths of the image's files as Rock Ridge names them.
inline std::string files(const std::string& image) {
  return capture("isoinfo -R -f -i '" + image + "'");
}
// One file's content.
inline std::string file(const std::string& image, const std::string& path) {
  return capture("isoinfo -R -i '" + image + "' -x '" + path + "'");
}
// The long listing (modes, sizes, times).
inline std::string listing(const std::string& image) {
  return capture("isoinfo -R -l -i '" + image + "'");
}
// The volume header (volume id, preparer, Joliet).
inline std::string header(const std::string& image) {
  return capture("isoinfo -d -i '" + image + "'");
}

}  // namespace iso
