#include "web/HTTPResponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/Exception.h"
#include "core/ProductInfo.h"
#include "os/Io.h"
#include "os/PrintWriter.h"

namespace {

bool endsWith(const std::string& text, const char* end) {
  std::string_view tail(end);
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

HTTPResponse::~HTTPResponse() {
  if (file_ >= 0) ::close(file_);
}

const char* HTTPResponse::contentType(const std::string& path) {
  static const struct {
    const char* end;
    const char* type;
  } kTypes[] = {
      {".html", "text/html"},
      {".ico", "image/x-icon"},
      {".jar", "application/x-jar"},
      {".jnlp", "application/x-java-jnlp-file"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".java", "text/plain"},
      {".txt", "text/plain"},
      // The burn page's script and style sheet.
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css"},
  };
  for (const auto& entry : kTypes)
    if (endsWith(path, entry.end)) return entry.type;
  return "application/octet-stream";
}

void HTTPResponse::setFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw new Exception(STR + "Cannot open " + path);
  if (file_ >= 0) ::close(file_);
  file_ = fd;
  struct stat info;
  long long size = (fstat(fd, &info) == 0) ? static_cast<long long>(info.st_size) : 0;
  fileSize_ = size;
  lengthLine_ = "Content-Length: " + std::to_string(size) + "\r\n";
  typeLine_ = std::string("Content-Type: ") + contentType(path) + "\r\n";
}

void HTTPResponse::setContent(std::string text, const std::string& type) {
  setContent(std::make_shared<const std::string>(std::move(text)), type);
}

void HTTPResponse::setContent(std::shared_ptr<const std::string> text, const std::string& type) {
  body_ = text ? std::move(text) : std::make_shared<const std::string>();
  lengthLine_ = "Content-Length: " + std::to_string(body_->size()) + "\r\n";
  typeLine_ = "Content-Type: " + type + "\r\n";
}

void HTTPResponse::setLocation(const std::string& url) {
  locationLine_ = "Location: " + url + "\r\n";
}

void HTTPResponse::setStatus(int code) {
  status_ = code;
  switch (code) {
    case 200:
      statusText_ = "OK";
      break;
    case 301:
      statusText_ = "Moved Permanently";
      break;
    case 404:
      statusText_ = "Not Found";
      break;
    case 501:
      statusText_ = "Not Implemented";
      break;
    case 503:
      statusText_ = "Service Unavailable";
      break;
    default:
      break;  // keeps the previous text
  }
}

std::string HTTPResponse::errorPage(int code, const std::string& text) {
  return "<html>\n<head><title>" + text + "</title></head>\n<body><h1>Error " +
         std::to_string(code) + ": " + text + "</h1></body>\n</html>\n";
}

void HTTPResponse::prepareError(int code) {
  setStatus(code);
  // A prepared answer replaces whatever was chosen before, a file included.
  if (file_ >= 0) {
    ::close(file_);
    file_ = -1;
  }
  setContent(errorPage(status_, statusText_), "text/html");
}

void HTTPResponse::redirect(const std::string& url) {
  setLocation(url);
  prepareError(301);
}

void HTTPResponse::notFound() { prepareError(404); }

void HTTPResponse::notImplemented() { prepareError(501); }

std::string HTTPResponse::header() const {
  return "HTTP/1.0 " + std::to_string(status_) + " " + statusText_ + "\r\n" + locationLine_ +
         "Server: " + product::kName + "/" + product::kVersion + "\r\n" + "Connection: close\r\n" +
         lengthLine_ + typeLine_ + "\r\n";
}

void HTTPResponse::sendHeader(PrintWriter& out) { out.write(header()); }

void HTTPResponse::send(PrintWriter& out) {
  // The header, the body and (when it fits) the start of the file go out in
  // one write: one system call and one TCP segment for a typical page or
  // small file, instead of a header segment that the next write may have to
  // wait behind (Nagle's algorithm against the peer's delayed ACK).
  std::string head = header();
  const long long headSize = static_cast<long long>(head.size());
  head.reserve(head.size() + body_->size() +
               (file_ >= 0 ? std::min<long long>(fileSize_, kFirstBlockSize) : 0));
  head += *body_;
  bool more = file_ >= 0;
  while (more && head.size() < head.capacity()) {
    size_t at = head.size();
    head.resize(head.capacity());
    ssize_t n = os::readSome(file_, head.data() + at, head.size() - at);
    head.resize(at + (n > 0 ? n : 0));
    if (n <= 0) more = false;  // the end of the file, or a read error
  }
  long long written = out.write(head);
  bytesSent_ = written > headSize ? written - headSize : 0;
  if (written < static_cast<long long>(head.size()) || !more) return;
  char block[kBlockSize];
  for (;;) {
    ssize_t n = os::readSome(file_, block, sizeof block);
    if (n <= 0) break;
    long long sent = out.write(block, 0, n);
    bytesSent_ += sent;
    if (sent < n) break;  // the peer went away; the rest stays unsent
  }
}

void HTTPResponse::render(bool headOnly, std::string& head,
                          std::shared_ptr<const std::string>& body) {
  head = header();
  body.reset();
  bytesSent_ = 0;
  if (headOnly) return;
  if (file_ < 0) {
    body = body_;  // shared, not copied
    bytesSent_ = static_cast<long long>(body_->size());
    return;
  }
  std::string bytes;
  bytes.reserve(body_->size() + static_cast<size_t>(fileSize()));
  bytes += *body_;
  // Straight into the block, and no more than the length line announced
  // (a file that grew, or a device, cannot make the block grow).
  size_t at = bytes.size();
  bytes.resize(at + static_cast<size_t>(fileSize()));
  while (at < bytes.size()) {
    ssize_t n = os::readSome(file_, bytes.data() + at, bytes.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  bytes.resize(at);
  bytesSent_ = static_cast<long long>(bytes.size());
  body = std::make_shared<const std::string>(std::move(bytes));
}
