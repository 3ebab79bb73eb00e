// Turns the lines a burn or blank job sends on the client protocol into the
// events of the browser API's event stream, one JSON object each:
//   {"type":"rank","ahead":N}                  waiting; N jobs ahead
//   {"type":"reserved","copy":K,"message":T}   a writer is reserved for copy
//                                              K; T is the reservation
//                                              message (its INFO lines)
//   {"type":"medium","copy":K}                 a usable medium was found
//   {"type":"step","step":S}                   S begins: image, write,
//                                              blank, fixate, verify, format
//   {"type":"progress","step":S,"percent":P}   (and "written"/"total" in MB
//                                              while writing a CD)
//   {"type":"hint","text":T}                   any other HINT: a medium
//                                              check, an eject reason ...
//   {"type":"result","ok":B,"text":T}          the job's final reply
// A pure state machine fed one line at a time (it remembers the current
// step and copy), so the table of lines is tested on its own.
#pragma once

#include <optional>
#include <string>

class JobEvents {
 public:
  // The event for `line`, or nothing (INFO lines are kept for the next
  // reservation; tool lines and details are not shown).
  std::optional<std::string> feed(const std::string& line);
  // True once the final reply was fed.
  bool finished() const { return finished_; }
  // True while the job waits in a queue or for a medium: Cancel still works.
  bool waiting() const { return waiting_; }

 private:
  std::string step_;
  std::string info_;  // INFO lines since the last reservation
  int copy_ = 0;
  bool finished_ = false;
  bool waiting_ = true;
};
