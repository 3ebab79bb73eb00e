#include "os/LineReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.h"

namespace {

// All lines of `input` written at once (or in the given pieces) into a pipe.
std::vector<std::string> linesOf(const std::vector<std::string>& pieces) {
  int fds[2];
  EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
  std::thread writer([&] {
    for (const std::string& piece : pieces) {
      EXPECT_EQ(static_cast<ssize_t>(piece.size()), write(fds[1], piece.data(), piece.size()));
      usleep(2000);  // separate reads, so the piece boundaries are seen
    }
    close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  std::string line;
  while (reader.readLine(line, 5)) lines.push_back(line);
  writer.join();
  EXPECT_FALSE(reader.readLine(line, 5)) << "end of input stays the end";
  close(fds[0]);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsAtEveryTerminatorKind) {
  struct Case {
    const char* name;
    std::string input;
    Lines expected;
  } cases[] = {
      {"CR LF counts once", "a\r\nb\n", {"a", "b"}},
      {"backspaces redraw", "12\b\b34\n", {"12", "34"}},
      {"partial backspace keeps the rest", "1234\b\b56\n", {"1234", "1256"}},
      {"more backspaces than text", "ab\b\b\b\bc\n", {"ab", "c"}},
      {"CR redraw of progress",
       "Track 01:  1 of 4 MB\rTrack 01:  2 of 4 MB\r\n",
       {"Track 01:  1 of 4 MB", "Track 01:  2 of 4 MB"}},
      {"a buffered LF after any terminator belongs to it", "\n\n\nx\n", {"", "", "x"}},
      {"empty lines between CRs", "a\r\r\nb\n", {"a", "", "b"}},
      {"two CRs are two lines", "a\r\rb\n", {"a", "", "b"}},
      {"last line without terminator", "a\nlast", {"a", "last"}},
      {"backspace remnant is not a new line", "1234\b\b", {"1234"}},
      {"nothing at all", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, linesOf({c.input})) << c.name;
}

TEST(LineReader, TerminatorsAcrossReads) {
  // CR at the end of one read and LF at the start of the next: the LF is not
  // yet buffered, so it makes an empty line (the reader never waits for it).
  // The second piece is written only after the first line came back, so the
  // two reads are apart however loaded the machine is.
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  LineReader reader(fds[0]);
  std::string line;
  ASSERT_EQ(2, write(fds[1], "a\r", 2));
  ASSERT_TRUE(reader.readLine(line, 5));
  EXPECT_EQ("a", line);
  ASSERT_EQ(3, write(fds[1], "\nb\n", 3));
  close(fds[1]);
  Lines rest;
  while (reader.readLine(line, 5)) rest.push_back(line);
  EXPECT_EQ((Lines{"", "b"}), rest);
  close(fds[0]);
  EXPECT_EQ((Lines{"hello world"}), linesOf({"hel", "lo wo", "rld\n"}));
}

TEST(LineReader, LongTextIsCutAt4096) {
  std::string big(5000, 'x');
  Lines lines = linesOf({big});
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(4096u, lines[0].size());
  EXPECT_EQ(904u, lines[1].size());

  // A 5000-byte line with its terminator: 4096, then the remaining 904.
  lines = linesOf({big + "\n" + "end\n"});
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(904u, lines[1].size());
  EXPECT_EQ("end", lines[2]);
}

TEST(LineReader, TimeoutThrowsAndReaderStaysUsable) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  LineReader reader(fds[0]);
  std::string line;
  EXPECT_FALSE(reader.hasLine());
  ASSERT_EQ(3, write(fds[1], "par", 3));
  try {
    reader.readLine(line, 1);
    FAIL() << "no timeout";
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    EXPECT_STREQ("timeout", e->what());
  }
  ASSERT_EQ(4, write(fds[1], "tly\n", 4));
  ASSERT_TRUE(reader.readLine(line, 1));
  EXPECT_EQ("partly", line);
  close(fds[1]);
  EXPECT_FALSE(reader.readLine(line, 1));
  close(fds[0]);
}

TEST(LineReader, HasLineSeesOnlyBufferedLines) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  LineReader reader(fds[0]);
  ASSERT_EQ(4, write(fds[1], "a\nb\n", 4));
  std::string line;
  ASSERT_TRUE(reader.readLine(line, 1));  // reads both lines into the buffer
  EXPECT_TRUE(reader.hasLine());
  ASSERT_TRUE(reader.readLine(line, 1));
  EXPECT_EQ("b", line);
  EXPECT_FALSE(reader.hasLine());
  close(fds[1]);
  close(fds[0]);
}

}  // namespace
