// The deadlines of the connection waits, in one place.
//
// Every wait on a peer has one, so that no client can hold a thread, a
// descriptor or a session place for ever:
//
//   decision      silence after which a fresh connection speaks the client
//                 protocol (10 s); talking earlier makes it HTTP
//   requestLine   the rest of a "QVNP" request line after its method word
//                 (10 s)
//   httpRequest   the request line and header of an HTTP request, from its
//                 first byte (20 s)
//   drainSilence  the graceful close stops reading after this much silence
//                 (10 s) ...
//   drainTotal    ... and after this much time in all (20 s)
//   upload        the longest pause inside the raw bytes of an upload (60 s)
//   idle          an admitted client-protocol connection that sends no
//                 complete command line for this long while none of its jobs
//                 runs is closed (15 minutes)
//   write         the longest a reply line waits for a client that does not
//                 read (60 s); after it the client counts as gone
//   answer        an HTTP answer (a page or a file) must be taken by the peer
//                 within this time in all (60 s) ...
//   answerPerMiB  ... plus this much for every MiB of it (64 s, so a large
//                 file may go at 16 KiB/s on average); a peer that takes a
//                 little now and then cannot hold a connection for ever
//   parked        a connection thread parked for reuse this long ends, unless
//                 it is one of the few kept (60 s)
//   refusalLog    connections refused at once are counted and written in one
//                 line per this interval (10 s)
//   emptyProject  a browser project that has received no file yet and gets
//                 no request for this long is closed (the setting
//                 emptyProjectSeconds, 120 s, unless given here)
//   uploadWindow  a browser upload must bring at least the setting
//                 minUploadKBytesPerSecond times this window in every such
//                 window (60 s), so a trickle cannot hold a thread
//   streamKeepAlive  an event stream sends a comment line after this much
//                 silence (15 s)
//   streamStall   an event stream whose sent bytes the browser has not
//                 taken for this long is cut (60 s)
//   bindPause     at start-up, the pause before a taken port is tried
//                 again (1 s; five attempts in all)
//
// The black-box tests cannot wait minutes, so the environment variable
// REDodorudTimeouts may shorten (or lengthen) any of them: a comma-separated
// list of name=milliseconds, for example "idle=1500,write=2000". It is read
// once, on first use; unknown names and malformed entries are ignored. It is
// meant for tests: a production start leaves it unset.
#pragma once

#include <chrono>
#include <string>

struct Timeouts {
  using ms = std::chrono::milliseconds;
  ms decision{10000};
  ms requestLine{10000};
  ms httpRequest{20000};
  ms drainSilence{10000};
  ms drainTotal{20000};
  ms upload{60000};
  ms idle{15 * 60 * 1000};
  ms write{60000};
  ms answer{60000};
  ms answerPerMiB{64000};
  ms parked{60000};
  ms refusalLog{10000};

  // The total time an answer of `bytes` bytes may take: answer plus
  // answerPerMiB for every MiB (rounded up).
  ms answerLimit(long long bytes) const;
  ms emptyProject{0};  // 0: the setting emptyProjectSeconds decides
  ms uploadWindow{60000};
  ms streamKeepAlive{15000};
  ms streamStall{60000};
  ms bindPause{1000};

  // The defaults with the entries of `spec` (the format above) applied.
  static Timeouts parse(const std::string& spec);
  // The process-wide values: the defaults and REDodorudTimeouts.
  static const Timeouts& get();
};
