// What the user sees. On a terminal: one bar line redrawn in place (upload
// with bytes, rate and time left; image, writing, verifying from the job's
// progress), prominent notices for the server's requests ("insert a
// medium"), and a result line. Elsewhere (a pipe, a file, a log): plain
// lines, progress only at every tenth, so a log stays readable.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

class ProgressDisplay {
 public:
  // `now` gives seconds on a steady clock (tests pass their own).
  ProgressDisplay(std::FILE* out, bool terminal, int width = 80,
                  std::function<double()> now = nullptr);

  // Upload of `totalBytes` in `files` files or tracks.
  void beginUpload(long long totalBytes, int files);
  void uploadProgress(long long doneBytes, const std::string& currentName);
  void endUpload(long long doneBytes);

  // A progress bar for a step of the job ("Writing", "Verifying", ...);
  // percent 0 to 100; detail is shown after the figures ("120 of 650 MB").
  void bar(const std::string& label, double percent, const std::string& detail = "");
  // A state that replaces the bar ("Waiting for a writer: 2 jobs ahead").
  void status(const std::string& text);
  // The server asks the user for something: stands out, rings the bell.
  void notice(const std::string& text);
  // An ordinary message line.
  void line(const std::string& text);
  // Ends a bar line that is still open.
  void finish();

  // "1.5 MiB", "812 KiB", "17 B".
  static std::string bytes(double count);
  // "0:42", "1:05:00"; "--:--" when unknown.
  static std::string duration(double seconds);

 private:
  void draw(const std::string& text);
  // Whether bar() would draw `label` at `percent` now (`t`, terminal only).
  bool barDue(const std::string& label, double percent, double t) const;
  // Prints `text` through `format` on a line of its own (see the .cpp).
  void printAbove(const char* format, const std::string& text);
  void uploadBar(long long doneBytes, const std::string& currentName, bool last);
  std::string barText(const std::string& label, double percent, const std::string& figures);

  std::FILE* out_;
  bool terminal_;
  int width_;
  std::function<double()> now_;
  bool lineOpen_ = false;      // a bar line is on the screen without its newline
  bool openFinished_ = false;  // ... and it is a bar at 100%
  std::string openText_;       // ... its text
  std::string lastLabel_;      // plain mode: the step of the last printed line
  int lastTenth_ = -1;         // plain mode: last printed tenth of that step
  std::string lastStatus_;
  double lastDraw_ = -1;  // terminal: time of the last redraw (at most 10 a second)
  long long uploadTotal_ = 0;
  double uploadStart_ = 0;
};
