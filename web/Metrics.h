// The server's figures for monitoring, at "/metrics", in the Prometheus
// text exposition format (version 0.0.4): per writer its state, whether it
// is in service, discs written and failures by kind; jobs by kind and
// result since the start; sessions and data written; the spool's use and
// room; the connections open now.
//
// Cheap to serve: everything comes from memory (the writer status table,
// the writers' health, the status object and the StatusSources hooks), with
// no child process and no file read.
#pragma once

#include <string>
#include <string_view>

class Metrics {
 public:
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // The whole exposition, one family after another, ending in a line feed.
  static std::string text();

  // A label value in double quotes: backslash, double quote and line feed
  // escaped.
  static std::string label(std::string_view value);
};
