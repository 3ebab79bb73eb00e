/*
 * Feeds literal protocol lines to JobEvents and compares the returned JSON character by character,
 * so member order and number format are checked too. One test runs a whole job through a single
 * object to cover the state carried between lines; the others look at the waiting flag and at odd
 * percentages.
 */
#include "web/JobEvents.h"

#include <gtest/gtest.h>

namespace {

// A whole job, line by line, with the event each line gives ("" for none).
TEST(JobEvents, ABurnOfTwoCopies) {
  // The order of the rows matters, as they share one object. "percentDone" is reported under
  // "image" at first and under "verify" later, because the last step begun names it. The second
  // reservation counts as copy 2 and carries just the INFO line that came after the first one. The
  // CDRECORD row holds the same figures as the HINT row above it but gives no event, since its
  // kind is not HINT.
  const std::pair<const char*, const char*> table[] = {
      {"HINT rank 2", R"({"type":"rank","ahead":2})"},
      {"HINT rank 1", R"({"type":"rank","ahead":1})"},
      {"INFO Please insert a blank CD-R into writer 2", ""},
      {"INFO You have 10 minutes.", ""},
      {"HINT writer reserved",
       R"({"type":"reserved","copy":1,"message":"Please insert a blank CD-R into writer 2\nYou have 10 minutes."})"},
      {"HINT CD detected", R"({"type":"medium","copy":1})"},
      {"HINT making image", R"({"type":"step","step":"image"})"},
      {"HINT percentDone 12.34", R"({"type":"progress","step":"image","percent":12.3})"},
      {"HINT image ready", R"({"type":"progress","step":"image","percent":100})"},
      {"HINT cdrecord started", R"({"type":"step","step":"write"})"},
      {"HINT capacity 1 2 3", ""},
      {"HINT Track 01: 3 of 4",
       R"({"type":"progress","step":"write","percent":75,"written":3,"total":4})"},
      {"CDRECORD Track 01: 3 of 4 MB written", ""},
      {"HINT fixating", R"({"type":"step","step":"fixate"})"},
      {"HINT medium ejected: take the disc out",
       R"({"type":"hint","text":"medium ejected: take the disc out"})"},
      {"INFO Please insert a blank CD-R into writer 2", ""},
      {"HINT writer reserved",
       R"({"type":"reserved","copy":2,"message":"Please insert a blank CD-R into writer 2"})"},
      {"HINT CD detected", R"({"type":"medium","copy":2})"},
      {"HINT verifying", R"({"type":"step","step":"verify"})"},
      {"HINT percentDone 50", R"({"type":"progress","step":"verify","percent":50})"},
      {"OK cdrecord success", R"({"type":"result","ok":true,"text":"cdrecord success"})"},
  };
  JobEvents events;
  for (const auto& [line, expected] : table) {
    auto e = events.feed(line);
    EXPECT_EQ(e.value_or(""), expected) << line;
  }
  EXPECT_TRUE(events.finished());
}

TEST(JobEvents, WaitingUntilTheMediumComes) {
  JobEvents events;
  EXPECT_TRUE(events.waiting());
  events.feed("HINT writer reserved");
  // A reservation alone does not end the waiting: the writer is held, but the medium is still to
  // come.
  EXPECT_TRUE(events.waiting());
  events.feed("HINT CD detected");
  EXPECT_FALSE(events.waiting());
  events.feed("HINT cdrecord started");
  EXPECT_FALSE(events.waiting());
  EXPECT_EQ(events.feed("ERR reservation cancelled").value_or(""),
            R"({"type":"result","ok":false,"text":"reservation cancelled"})");
}

// The page draws its bar from the percent: never outside 0..100, and never
// a value that is no JSON number.
TEST(JobEvents, PercentStaysWithinTheBar) {
  // No step has begun in these rows, so the progress events fall back to "write". The last row
  // shows that the percentage is clamped while "written" keeps the -1 it was given.
  const std::pair<const char*, const char*> table[] = {
      {"HINT percentDone 501", R"({"type":"progress","step":"write","percent":100})"},
      {"HINT percentDone -3", R"({"type":"progress","step":"write","percent":0})"},
      {"HINT percentDone 1e300", R"({"type":"progress","step":"write","percent":100})"},
      {"HINT percentDone nan", R"({"type":"hint","text":"percentDone nan"})"},
      {"HINT percentDone inf", R"({"type":"hint","text":"percentDone inf"})"},
      {"HINT Track 01: -1 of 4",
       R"({"type":"progress","step":"write","percent":0,"written":-1,"total":4})"},
  };
  for (const auto& [line, expected] : table) {
    // A new object for each row keeps one row's state out of the next.
    JobEvents events;
    EXPECT_EQ(events.feed(line).value_or(""), expected) << line;
  }
}

}  // namespace
