// The converter of one audio track: streams the compressed bytes of a track
// through an external decoder while they arrive from the client and hands
// out CD audio (44,100 Hz, 16 bits, two channels, little-endian samples) to
// be stored behind a WAV header.
//
// The decoder is one program or a short pipeline (a decoder that keeps the
// stream's own rate and channels is followed by sox). The converter feeds the
// first stage's standard input, reads the last stage's standard output, and
// drains every stage's error stream (kept for the failure message), all with
// non-blocking descriptors and one poll, so that decoding overlaps the
// upload and no track is held in memory or on disk in compressed form.
//
// Input is read only as far as it was announced (addInputLength), so a track
// can arrive in several pieces: after each piece read() returns an empty
// block once the piece is consumed; finishInput() then lets the decoder see
// the end of its input.
//
// Failures are Exception* with the user's text: "unexpected end of inStream"
// (the client went away inside the announced bytes), "unexpected end of
// converter" (the decoder ended before all input was consumed, without an
// error of its own), the decoder's own message when it failed, "converter
// timeout" when the decoder neither reads nor writes for the time-out.
// After a failure the announced bytes not yet read are left in the input:
// remaining() tells the caller how many to drop.
//
// Owned by the session of one connection and used by its thread only. The
// destructor ends decoders that still run (SIGTERM, then SIGKILL).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/StoreClient.h"

class Process;

class AudioToWAV {
 public:
  static constexpr long kBufferSize = 64 * 1024;
  static constexpr int kHeaderRoom = 44;  // the WAV header, written at the end

  struct Block {
    const char* data;
    long count;
  };
  // One program of the decoder: path and arguments.
  struct Stage {
    std::string program;
    std::vector<std::string> args;
  };

  virtual ~AudioToWAV();
  AudioToWAV(const AudioToWAV&) = delete;
  AudioToWAV& operator=(const AudioToWAV&) = delete;

  // The track type ("wav", "mp3", "ogg").
  const std::string& type() const { return type_; }

  // Starts the decoder (Process::start errors).
  void start();
  void setInputStream(ByteSource* input) { input_ = input; }
  void addInputLength(long count) { remaining_ += count; }
  void finishInput() {
    if (state_ == kRunning) state_ = kInputComplete;
  }

  // The next block of CD audio. An empty block means nothing more for now
  // (more input must be announced) or, after finishInput, the end. The first
  // bytes handed out are kHeaderRoom bytes of room for writeHeader.
  Block read();
  // After read() returned the end: the reason the track is unusable ("" when
  // it is good): a decoder that failed, input the converter found
  // incomplete, or input that gave no audio at all. Waits for the decoders
  // to exit (bounded by the time-out).
  std::string conclude();
  // True once the decoder's output has ended.
  bool outputEnded() const { return state_ == kOutputEnded; }
  // Once the output has ended: the message of the first decoder that failed
  // (its last error line, or its exit status), "" when all succeeded.
  std::string decoderFailure() { return stageFailure(); }
  // The message of a conversion that ended early: "unexpected end of
  // converter", with ": " and the decoder's message when it left one.
  static std::string earlyEndText(const std::string& decoderMessage);

  // Writes the 44-byte header for `total()` bytes of samples at offset 0 of
  // `fd` (positioned writes: the file offset does not move). False on error.
  bool writeHeader(int fd) const;

  long long total() const { return total_; }
  // Announced input bytes not yet read from the input.
  long remaining() const { return remaining_; }
  void dropRemaining() { remaining_ = 0; }

  // Seconds without any progress of the decoder before "converter timeout".
  void setTimeout(int seconds) { timeoutSeconds_ = seconds; }
  static constexpr int kDefaultTimeoutSeconds = 60;

 protected:
  AudioToWAV(std::string type, std::vector<Stage> stages);
  // Sees every input byte in order before the decoder does.
  virtual void inspectInput(const unsigned char* bytes, size_t count);
  // At the end: why the input was incomplete although the decoder accepted
  // it ("" when it is complete).
  virtual std::string inputProblem() const;

 private:
  enum State { kRunning, kInputComplete, kInputClosed, kOutputEnded };
  struct Decoder;

  Block handOut();
  void closeDecoderInput();
  void waitAndMove();
  // The first failed stage's message, or "".
  std::string stageFailure();
  [[noreturn]] void failEarlyEnd();

  const std::string type_;
  std::vector<Stage> stages_;
  std::vector<std::unique_ptr<Decoder>> decoders_;
  ByteSource* input_ = nullptr;
  int inputWrite_ = -1;  // owned: the first stage's standard input
  long remaining_ = 0;
  std::unique_ptr<char[]> in_, out_;
  long inFill_ = 0, inAt_ = 0;
  long outFill_ = kHeaderRoom;
  long long total_ = 0;
  long long inputSeen_ = 0;  // input bytes read so far
  State state_ = kRunning;
  bool concluded_ = false;
  std::string conclusion_;
  int timeoutSeconds_ = kDefaultTimeoutSeconds;
};
