// One HTTP/1.0 answer: status line, optional Location, the Server and
// Connection lines, length and type, then the body (held in memory) and/or
// the bytes of an open file.
//
// The file named by setFile is opened at once (so a missing file fails
// before anything is sent) and read only while sending: its first
// kFirstBlockSize bytes go out in one write together with the header and the
// body, the rest in 4096-byte blocks. The response owns the descriptor and
// closes it when destroyed. Used by one thread.
#pragma once

#include <memory>
#include <string>

#include "core/String.h"

class PrintWriter;

class HTTPResponse {
 public:
  static constexpr int kBlockSize = 4096;
  static constexpr long long kFirstBlockSize = 64 * 1024;

  HTTPResponse() = default;
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;
  ~HTTPResponse();

  // Opens `path` for reading (Exception* "Cannot open " + path); the length
  // line comes from its size (0 when it cannot be examined), the type line
  // from the end of the path (contentType).
  void setFile(const std::string& path);
  void setContent(std::string text, const std::string& type);
  // The same with text that others share (the file cache's bytes): kept,
  // not copied. A null text is an empty body.
  void setContent(std::shared_ptr<const std::string> text, const std::string& type);
  void setLocation(const std::string& url);
  // 200, 301, 404 and 501 bring their own status text; any other code keeps
  // the text of the previous one.
  void setStatus(int code);

  // Prepared answers with an error page as the body ("text/html").
  void redirect(const std::string& url);  // 301 with the Location line
  void notFound();                        // 404
  void notImplemented();                  // 501

  // The status line and the header lines, ended by the empty line.
  void sendHeader(PrintWriter& out);
  // The header, the body and the file's bytes; records the bytes sent.
  // Throws Exception* "timeout" from the writer.
  void send(PrintWriter& out);

  // The header and the body with the whole file, as send (or sendHeader,
  // for `headOnly`, leaving `body` null) would write them, for a writer
  // that sends from memory. A body set with setContent is handed out as it
  // is held, shared and not copied (an answer of the file cache's bytes
  // costs its connection only the header).
  void render(bool headOnly, std::string& head, std::shared_ptr<const std::string>& body);
  // The size of the file set by setFile (0 without one).
  long long fileSize() const { return file_ >= 0 ? fileSize_ : 0; }

  int status() const { return status_; }
  const std::string& statusText() const { return statusText_; }
  const std::string& body() const { return *body_; }
  long long bytesSent() const { return bytesSent_; }
  // The header block as sendHeader writes it.
  std::string header() const;

  // The type of a served file by the end of its path (case-sensitive).
  static const char* contentType(const std::string& path);
  // "<html>...<h1>Error <code>: <text></h1>..." for the prepared answers.
  static std::string errorPage(int code, const std::string& text);

 private:
  void prepareError(int code);

  int status_ = 200;
  std::string statusText_ = "OK";
  std::string locationLine_;
  std::string lengthLine_;
  std::string typeLine_;
  std::shared_ptr<const std::string> body_ = std::make_shared<const std::string>();
  int file_ = -1;  // owned; -1 when there is none
  long long bytesSent_ = 0;
  long long fileSize_ = 0;  // as setFile found it
};
