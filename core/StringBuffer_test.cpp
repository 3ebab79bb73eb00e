/*
 * Exercises growth, insertion, bounds, removal, search and the leak counter. The earlier tests
 * look at local buffers, whereas the last one moves counters shared by the whole process and so
 * works from values read at its start. Bounds failures are turned into text by messageOf, so one
 * comparison checks both that a call threw and what it said.
 */
#include "core/StringBuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/Exception.h"
#include "core/TestLog.h"

namespace {

// Runs f and returns the message of the Exception it throws. The thrown pointer is handed to a
// unique_ptr, which deletes it once the message has been copied into the result. When nothing is
// thrown, the fallback text makes the caller's comparison fail.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return e->getMessage().str();
  }
  return "(no exception)";
}

TEST(StringBuffer, GrowsBySixteenSlots) {
  StringBuffer b(0);
  EXPECT_EQ(b.capacity(), 0);
  b.append('x');
  EXPECT_EQ(b.capacity(), 16);
  for (int i = 0; i < 16; ++i) b.append('y');
  EXPECT_EQ(b.length(), 17);
  EXPECT_EQ(b.capacity(), 32);
  // One large insertion grows in 16-slot steps at once, not slot by slot.
  b.append(std::string(100, 'z'));
  // Going from 32 slots to at least 117 takes 85 more, which is 6 steps of 16 and gives 128.
  EXPECT_EQ(b.length(), 117);
  EXPECT_EQ(b.capacity(), 128);
}

TEST(StringBuffer, FromTextHasExactCapacity) {
  StringBuffer b("hello");
  EXPECT_EQ(b.capacity(), 5);
  EXPECT_TRUE(b.equals("hello"));
  StringBuffer null(static_cast<const char*>(nullptr));
  EXPECT_TRUE(null.equals("<null>"));
}

TEST(StringBuffer, InsertsNumbersAndText) {
  StringBuffer b(16);
  b.append(0);
  b.append(' ');
  b.append(-42);
  b.append(' ');
  b.append(1234567890123LL);
  b.insert(0, "n=");
  EXPECT_EQ(b.view(), "n=0 -42 1234567890123");
  b.insert(2, "[", 1);
  EXPECT_EQ(b.view(), "n=[0 -42 1234567890123");
}

TEST(StringBuffer, BoundsTexts) {
  StringBuffer b("abc");
  // Index 3 equals the length, which is valid for an insertion but out of range for a read.
  EXPECT_EQ(messageOf([&] { b.charAt(3); }), "StringBuffer::charAt: index = 3, len = 3");
  EXPECT_EQ(messageOf([&] { b.charAt(-1); }), "StringBuffer::charAt: index = -1, len = 3");
  EXPECT_EQ(messageOf([&] { b.setCharAt(5, 'x'); }), "StringBuffer::setCharAt: index = 5, len = 3");
  EXPECT_EQ(messageOf([&] { b.substring(1, 4); }),
            "StringBuffer::substring: beginIndex = 1, endIndex = 4, len = 3");
  EXPECT_EQ(messageOf([&] { b.substring(2, 1); }),
            "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3");
  EXPECT_EQ(messageOf([&] { b.substring(-1, 1); }),
            "StringBuffer::substring: beginIndex = -1, endIndex = 1, len = 3");
  EXPECT_EQ(b.substring(1, 1).length(), 0);
  EXPECT_EQ(b.substring(0, 3).view(), "abc");
}

TEST(StringBuffer, RemoveAndSearch) {
  StringBuffer b("one two three two");
  EXPECT_EQ(b.indexOf("two"), 4);
  EXPECT_EQ(b.indexOf("two", 5), 14);
  EXPECT_EQ(b.lastIndexOf("two"), 14);
  EXPECT_EQ(b.indexOf("four"), -1);
  EXPECT_TRUE(b.startsWith("one"));
  EXPECT_TRUE(b.endsWith("two"));
  EXPECT_TRUE(b.equalsIgnoreCase("ONE TWO THREE TWO"));
  // Takes out the 4 bytes at 3 to 6, a space and "two", and moves the last 10 bytes down.
  b.remove(3, 7);
  EXPECT_EQ(b.view(), "one three two");
  b.remove(3, 1000);  // an end beyond the length cuts at begin
  EXPECT_EQ(b.view(), "one");
}

TEST(StringBuffer, InsertFromItsOwnBytes) {
  StringBuffer b("abcdefghijklmnop");  // full: the insertion must grow the buffer
  b.append(b.data(), 4);
  EXPECT_EQ(b.view(), "abcdefghijklmnopabcd");
}

TEST(StringBuffer, LeakWarningThresholdMovesByTen) {
  // The count is a developer's measure: logged at the debug level 9 only,
  // never among a normal log's level-1 lines.
  auto log = std::make_unique<TestLog>(8);
  // Buffers made earlier in the process may have raised the threshold, and it never falls again,
  // so the test cannot expect the initial 100.
  int before = StringBuffer::warningThreshold();
  int alive = StringBuffer::alive();
  std::vector<std::unique_ptr<StringBuffer>> held;
  while (StringBuffer::alive() <= before) held.push_back(std::make_unique<StringBuffer>(0));
  // The loop stops at the first live count above the old threshold, which moves it by a single
  // step.
  EXPECT_EQ(StringBuffer::warningThreshold(), before + 10);
  EXPECT_FALSE(log->contains("StringBuffer: no = ")) << log->text();
  // Destroys the first log before the second is made; assigning directly would have both alive for
  // a moment.
  log.reset();
  log = std::make_unique<TestLog>(9);
  while (StringBuffer::alive() <= before + 10) held.push_back(std::make_unique<StringBuffer>(0));
  EXPECT_EQ(StringBuffer::warningThreshold(), before + 20);
  EXPECT_TRUE(log->contains(" L9 StringBuffer: no = ")) << log->text();
  held.clear();
  EXPECT_EQ(StringBuffer::alive(), alive);
}

}  // namespace
