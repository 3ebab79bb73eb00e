// The converter's mechanics with stand-in decoders (cat, sh): pieces,
// pipelines, early ends, failures and time-outs. The real decoders are tested
// through the session (Session_test.cpp).
#include "protocol/AudioToWAV.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "core/Exception.h"
#include "core/TestThrown.h"

namespace {

class Source : public ByteSource {
 public:
  explicit Source(std::string bytes) : bytes_(std::move(bytes)) {}
  long read(char* out, long max) override {
    long n = std::min<long>(max, static_cast<long>(bytes_.size() - at_));
    bytes_.copy(out, static_cast<size_t>(n), at_);
    at_ += static_cast<size_t>(n);
    return n;
  }
  size_t consumed() const { return at_; }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

class TestConverter : public AudioToWAV {
 public:
  explicit TestConverter(std::vector<Stage> stages) : AudioToWAV("wav", std::move(stages)) {
    start();
  }
};

AudioToWAV::Stage sh(const std::string& script) { return {"/bin/sh", {"-c", script}}; }

std::string drain(AudioToWAV& c) {
  std::string out;
  for (AudioToWAV::Block b = c.read(); b.count > 0; b = c.read()) out.append(b.data, b.count);
  return out;
}

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

class AudioToWAVTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

}  // namespace

TEST_F(AudioToWAVTest, PiecesAndPipelinesPassEveryByteBehindTheHeaderRoom) {
  const std::string input = pattern(300000);
  for (size_t stages : {1, 2}) {
    std::vector<AudioToWAV::Stage> list(stages, {"/bin/cat", {}});
    TestConverter c(list);
    Source source(input);
    c.setInputStream(&source);
    std::string out;
    // Three pieces of uneven size, as "putTrack wav" and two "continue".
    for (long piece : {1L, 123456L, 300000L - 123457L}) {
      c.addInputLength(piece);
      out += drain(c);
      EXPECT_EQ(c.remaining(), 0);
    }
    EXPECT_EQ(source.consumed(), input.size());  // never read ahead of the announcement
    c.finishInput();
    out += drain(c);
    EXPECT_TRUE(c.outputEnded());
    EXPECT_EQ(c.conclude(), "");
    ASSERT_EQ(out.size(), input.size() + 44) << stages;
    EXPECT_EQ(out.substr(0, 44), std::string(44, '\0'));
    EXPECT_TRUE(out.substr(44) == input);
    EXPECT_EQ(c.total(), static_cast<long long>(input.size()));
  }
}

TEST_F(AudioToWAVTest, AnEmptyTrackIsTheHeaderRoomOnly) {
  TestConverter c(std::vector<AudioToWAV::Stage>{{"/bin/cat", {}}});
  c.finishInput();
  EXPECT_EQ(drain(c).size(), 44u);
  EXPECT_EQ(c.conclude(), "");
  EXPECT_EQ(c.total(), 0);
}

TEST_F(AudioToWAVTest, ADecoderThatEndsEarlyOrFailsIsReported) {
  struct Case {
    AudioToWAV::Stage stage;
    std::string message;
  } cases[] = {
      // Reads a little and exits 0 while input remains: an early end.
      {sh("head -c 10 >/dev/null"), "unexpected end of converter"},
      // Its own message: the last line of its error output.
      {sh("head -c 10 >/dev/null; printf 'decoding...\\nbad header\\n' >&2; exit 3"), "unexpected end of converter: bad header"},
      {sh("exit 4"), "unexpected end of converter: /bin/sh failed with exit status 4"},
      {sh("kill -9 $$"), "unexpected end of converter: /bin/sh was killed by signal 9"},
      {{"/nonexistent/decoder", {}}, "unexpected end of converter: cannot run /nonexistent/decoder"},
  };
  for (const Case& c : cases) {
    TestConverter converter(std::vector<AudioToWAV::Stage>{c.stage});
    Source source(pattern(400000));
    converter.setInputStream(&source);
    converter.addInputLength(400000);
    EXPECT_EQ(thrownMessage([&] { drain(converter); }), c.message);
    // What was announced but not read is left for the caller to drop.
    EXPECT_EQ(converter.remaining() + static_cast<long>(source.consumed()), 400000);
    EXPECT_GT(converter.remaining(), 0);
  }
}

TEST_F(AudioToWAVTest, AFailureAfterAllInputShowsWhenTheTrackIsConcluded) {
  TestConverter c(
      std::vector<AudioToWAV::Stage>{sh("cat; echo 'sox FAIL formats: no handler' >&2; exit 2")});
  Source source(pattern(1000));
  c.setInputStream(&source);
  c.addInputLength(1000);
  std::string out = drain(c);
  c.finishInput();
  out += drain(c);
  EXPECT_EQ(out.size(), 1044u);
  EXPECT_EQ(drain(c).size(), 0u);  // nothing more after the end
  EXPECT_EQ(c.conclude(), "sox FAIL formats: no handler");
  // In a pipeline the first stage that failed speaks.
  TestConverter pipeline(std::vector<AudioToWAV::Stage>{
      sh("cat >/dev/null; echo first >&2; exit 1"), sh("cat; exit 7")});
  pipeline.finishInput();
  drain(pipeline);
  EXPECT_EQ(pipeline.conclude(), "first");
}

TEST_F(AudioToWAVTest, TheConnectionEndingInsideAPieceIsReported) {
  TestConverter c(std::vector<AudioToWAV::Stage>{{"/bin/cat", {}}});
  Source source(pattern(5000));
  c.setInputStream(&source);
  c.addInputLength(9000);
  EXPECT_EQ(thrownMessage([&] { drain(c); }), "unexpected end of inStream");
}

TEST_F(AudioToWAVTest, ADecoderThatStopsReadingTimesOut) {
  // sleep never reads: the pipe fills and nothing moves any more.
  TestConverter c(std::vector<AudioToWAV::Stage>{{"/bin/sleep", {"30"}}});
  c.setTimeout(1);
  Source source(pattern(1 << 20));
  c.setInputStream(&source);
  c.addInputLength(1 << 20);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(thrownMessage([&] { drain(c); }), "converter timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}
