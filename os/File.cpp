/*
 * Closes a stdio stream at most once, because the member is emptied before fclose runs, even when
 * fclose fails.
 */
#include "os/File.h"

File::File(const std::string& path, const char* mode) : file_(std::fopen(path.c_str(), mode)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
}

File::~File() { close(); }

bool File::close() {
  if (!file_) return true;
  return std::fclose(std::exchange(file_, nullptr)) == 0;
}
