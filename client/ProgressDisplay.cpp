/*
 * Shows progress on a stream in one of two ways: a terminal gets one open line that is redrawn in
 * place, other output gets whole lines, with a bar only when it reaches a new tenth. Lasting
 * messages go through printAbove, which puts them over the open line. The remembered label, tenth,
 * draw time and status decide whether an update is shown. An upload must start with beginUpload,
 * which sets the total and the start time that later percentages and rates rest on.
 */
#include "client/ProgressDisplay.h"

#include <chrono>
#include <cmath>

namespace {
// A steady clock, so that setting the system time does not disturb rates and redraw intervals.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// The minimum width keeps the cut in draw positive. A caller can pass its own clock, as a test
// does; an empty function selects the steady one.
ProgressDisplay::ProgressDisplay(std::FILE* out, bool terminal, int width,
                                 std::function<double()> now)
    : out_(out),
      terminal_(terminal),
      width_(width < 40 ? 40 : width),
      now_(now ? now : steadySeconds) {}

std::string ProgressDisplay::bytes(double count) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (count >= 1024 && unit < 4) {
    count /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%.0f %s", count, units[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", count, units[unit]);
  return text;
}

std::string ProgressDisplay::duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  // Rounding before the split carries over properly: 59.6 seconds gives "1:00", not "0:60".
  long s = std::lround(seconds);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// Cuts to one less than the width, because a wrapped line could not be overwritten by the carriage
// return. The escape sequence wipes what a longer earlier text left behind. The uncut text is kept
// for printAbove to draw again.
void ProgressDisplay::draw(const std::string& text) {
  std::string shown =
      text.size() > static_cast<size_t>(width_ - 1) ? text.substr(0, width_ - 1) : text;
  std::fprintf(out_, "\r%s\x1b[K", shown.c_str());
  std::fflush(out_);
  lineOpen_ = true;
  openText_ = text;
}

void ProgressDisplay::printAbove(const char* format, const std::string& text) {
  // A finished bar stays on the screen as a record; an unfinished bar or a
  // state is wiped, the line printed, and the bar drawn again below it, so
  // no stale "Writing 0%" is left behind.
  std::string redraw;
  if (lineOpen_ && terminal_ && !openFinished_) {
    std::fprintf(out_, "\r\x1b[K");
    lineOpen_ = false;
    redraw = openText_;
  }
  finish();
  std::fprintf(out_, format, text.c_str());
  if (!redraw.empty()) draw(redraw);
  std::fflush(out_);
  // Forgotten so that the same status is shown again after the printed line.
  lastStatus_.clear();
}

void ProgressDisplay::finish() {
  if (lineOpen_) {
    std::fputc('\n', out_);
    lineOpen_ = false;
  }
  std::fflush(out_);
}

std::string ProgressDisplay::barText(const std::string& label, double percent,
                                     const std::string& figures) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  char pct[16];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(percent));
  std::string head = label + " [";
  std::string tail = "] " + std::string(pct) + (figures.empty() ? "" : "  " + figures);
  // With width 80, label "Writing" and no figures, 64 columns remain, which the limits cut to 40;
  // at 50 % that gives 20 marks.
  int room = width_ - 1 - static_cast<int>(head.size() + tail.size());
  if (room < 10) room = 10;
  if (room > 40) room = 40;
  int filled = static_cast<int>(percent * room / 100);
  return head + std::string(filled, '#') + std::string(room - filled, '-') + tail;
}

// On a terminal, redraws of one label are at least 0.1 seconds apart, but a new label or 100 % is
// drawn at once. Elsewhere t is ignored, and a label must reach a higher tenth than the last one
// printed.
bool ProgressDisplay::barDue(const std::string& label, double percent, double t) const {
  if (terminal_)
    return !(percent < 100 && label == lastLabel_ && lastDraw_ >= 0 && t - lastDraw_ < 0.1);
  int tenth = static_cast<int>(percent / 10);
  if (tenth > 10) tenth = 10;
  return !(label == lastLabel_ && tenth <= lastTenth_);
}

void ProgressDisplay::bar(const std::string& label, double percent, const std::string& detail) {
  lastStatus_.clear();
  if (terminal_) {
    double t = now_();
    if (!barDue(label, percent, t)) return;
    lastDraw_ = t;
    lastLabel_ = label;
    openFinished_ = percent >= 100;
    draw(barText(label, percent, detail));
    return;
  }
  if (!barDue(label, percent, 0)) return;
  int tenth = static_cast<int>(percent / 10);
  if (tenth > 10) tenth = 10;
  lastLabel_ = label;
  lastTenth_ = tenth;
  std::fprintf(out_, "%s: %d%%%s\n", label.c_str(), tenth * 10,
               detail.empty() ? "" : ("  " + detail).c_str());
  std::fflush(out_);
}

void ProgressDisplay::status(const std::string& text) {
  if (text == lastStatus_) return;
  lastStatus_ = text;
  // Without this reset, a bar that resumes under its old label after a status could be held back
  // as already shown.
  lastLabel_.clear();
  lastTenth_ = -1;
  if (terminal_) {
    openFinished_ = false;
    draw(text);
  } else {
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
  }
}

void ProgressDisplay::notice(const std::string& text) {
  printAbove(terminal_ ? "\a\x1b[1;7m >>> %s \x1b[0m\n" : ">>> %s\n", text);
}

void ProgressDisplay::line(const std::string& text) { printAbove("%s\n", text); }

void ProgressDisplay::beginUpload(long long totalBytes, int files) {
  uploadTotal_ = totalBytes;
  uploadStart_ = now_();
  line("Uploading " + std::to_string(files) + (files == 1 ? " file, " : " files, ") +
       bytes(totalBytes));
  lastLabel_.clear();
  lastTenth_ = -1;
}

void ProgressDisplay::uploadProgress(long long doneBytes, const std::string& currentName) {
  uploadBar(doneBytes, currentName, false);
}

void ProgressDisplay::uploadBar(long long doneBytes, const std::string& currentName, bool last) {
  double t = now_();
  double percent = uploadTotal_ > 0 ? 100.0 * doneBytes / uploadTotal_ : 100;
  // Called for every file: the figures are only worked out for a bar that
  // is drawn.
  if (!barDue("Upload", percent, t)) {
    // Does what bar would have done, so a skipped bar also lets an equal status appear again.
    lastStatus_.clear();
    return;
  }
  double elapsed = t - uploadStart_;
  // While running, the rate settles after a moment; the last bar shows the
  // average of the whole upload.
  double rate = (last ? elapsed > 0 : elapsed > 0.2) ? doneBytes / elapsed : 0;
  // An unknown rate gives -1, which duration shows as "--:--".
  double left = last ? 0 : rate > 0 ? (uploadTotal_ - doneBytes) / rate : -1;
  std::string figures = bytes(doneBytes) + "/" + bytes(uploadTotal_);
  if (terminal_) {
    if (rate > 0)
      figures += "  " + bytes(rate) + "/s";
    else if (!last)
      figures += "  -- B/s";
    if (!last) figures += "  " + duration(left) + " left";
    if (!currentName.empty()) figures += "  " + currentName;
  }
  bar("Upload", percent, figures);
}

void ProgressDisplay::endUpload(long long doneBytes) {
  double elapsed = now_() - uploadStart_;
  // The last bar, also in plain mode: its lines come at every tenth, and
  // one at 90 % would be the last word otherwise.
  uploadBar(doneBytes, "", true);
  // Very short uploads get no rate, which also avoids dividing by zero.
  std::string rate = elapsed > 0.05 ? ", " + bytes(doneBytes / elapsed) + "/s" : "";
  line("Uploaded " + bytes(doneBytes) + " in " + duration(elapsed) + rate);
}
