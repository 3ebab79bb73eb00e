#include "client/ProgressDisplay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {
// Captures what the display writes.
struct Capture {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* file = open_memstream(&data, &size);
  ~Capture() {
    std::fclose(file);
    free(data);
  }
  std::string text() {
    std::fflush(file);
    return std::string(data, size);
  }
};
}  // namespace

TEST(ProgressDisplay, PlainOutputPrintsEachTenthOnceAndNoControlCodes) {
  Capture out;
  double clock = 0;
  ProgressDisplay d(out.file, /*terminal=*/false, 80, [&] { return clock; });
  for (int p = 0; p <= 100; p += 3) d.bar("Writing", p);
  d.bar("Writing", 100);
  d.notice("Please insert a CD-R(W)!");
  std::string text = out.text();
  EXPECT_EQ(std::string::npos, text.find('\r'));
  EXPECT_EQ(std::string::npos, text.find('\x1b'));
  for (int p = 0; p <= 100; p += 10) {
    std::string line = "Writing: " + std::to_string(p) + "%\n";
    size_t at = text.find(line);
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_EQ(std::string::npos, text.find(line, at + 1)) << "twice: " << line;
  }
  EXPECT_NE(std::string::npos, text.find(">>> Please insert a CD-R(W)!\n"));
}

TEST(ProgressDisplay, TerminalUploadBarShowsBytesRateAndTimeLeft) {
  Capture out;
  double clock = 100;
  ProgressDisplay d(out.file, /*terminal=*/true, 120, [&] { return clock; });
  d.beginUpload(10 << 20, 2);
  clock = 102;  // 2 seconds for 4 MiB: 2 MiB/s, 6 MiB left: 3 s
  d.uploadProgress(4 << 20, "a.bin");
  std::string text = out.text();
  EXPECT_NE(std::string::npos, text.find("\rUpload [")) << text;
  EXPECT_NE(std::string::npos, text.find(" 40%  4.0 MiB/10.0 MiB  2.0 MiB/s  0:03 left  a.bin"))
      << text;
  EXPECT_NE(std::string::npos, text.find("\x1b[K"));
}

// An upload over in a tenth of a second: the last bar gives the average
// rate, never "-- B/s" or a time left.
TEST(ProgressDisplay, TheLastUploadBarShowsTheAverageRate) {
  Capture out;
  double clock = 100;
  ProgressDisplay d(out.file, /*terminal=*/true, 120, [&] { return clock; });
  d.beginUpload(1 << 20, 1);
  clock = 100.1;
  d.uploadProgress(1 << 20, "a.bin");
  d.endUpload(1 << 20);
  std::string text = out.text();
  std::string last = text.substr(text.rfind("\rUpload ["));
  EXPECT_NE(std::string::npos, last.find("100%  1.0 MiB/1.0 MiB  10.0 MiB/s\x1b[K")) << last;
  EXPECT_NE(std::string::npos, text.find("Uploaded 1.0 MiB in 0:00, 10.0 MiB/s\n")) << text;
}

// A message while a bar is under way: the unfinished bar is wiped, the
// message printed, the bar drawn again; a finished bar stays as it is.
TEST(ProgressDisplay, AMessageLeavesNoUnfinishedBarBehind) {
  Capture out;
  ProgressDisplay d(out.file, /*terminal=*/true, 80, [] { return 0.0; });
  d.bar("Image", 100);
  d.bar("Writing", 0);
  d.line("Medium: 677.6 MiB free of 702.8 MiB");
  std::string text = out.text();
  std::string bar0 = "Writing [----------------------------------------]   0%\x1b[K";
  EXPECT_NE(std::string::npos, text.find("100%\x1b[K\r" + bar0 + "\r\x1b[KMedium:")) << text;
  // Only the redrawn bar stays open, below the message.
  EXPECT_EQ(text.size() - bar0.size() - 1, text.rfind("\r" + bar0)) << text;
}

TEST(ProgressDisplay, FormatsSizesAndDurations) {
  EXPECT_EQ("17 B", ProgressDisplay::bytes(17));
  EXPECT_EQ("1.5 MiB", ProgressDisplay::bytes(1.5 * 1048576));
  EXPECT_EQ("0:42", ProgressDisplay::duration(42));
  EXPECT_EQ("1:05:00", ProgressDisplay::duration(3900));
  EXPECT_EQ("--:--", ProgressDisplay::duration(-1));
}

// The plain upload lines come at every tenth; the end of the upload prints
// the last one at 100 % ("90% 5.7 MiB/5.7 MiB" was the last word before).
TEST(ProgressDisplay, PlainUploadEndsAtAHundredPercent) {
  Capture out;
  double clock = 0;
  ProgressDisplay d(out.file, /*terminal=*/false, 80, [&] { return clock; });
  d.beginUpload(1000, 3);
  d.uploadProgress(990, "c.txt");
  clock = 1;
  d.endUpload(1000);
  std::string text = out.text();
  EXPECT_NE(text.find("Upload: 90%"), std::string::npos) << text;
  EXPECT_NE(text.find("Upload: 100%  1000 B/1000 B\n"), std::string::npos) << text;
}
