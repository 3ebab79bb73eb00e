// The form fields that the configuration editor's pages get from the
// server: the check box pair of a flag item, the drives' table of speed
// lists, and the escaping of values written into a page.
//
// Everything here reads editor values (what the form shows; equal to the
// file values between submissions) through the Config accessors and builds
// plain texts; no state of its own.
#pragma once

#include <map>
#include <string>
#include <string_view>

class EditorMarkup {
 public:
  // A hidden field "off" and a check box "on" for flag item `name`, then a
  // blank and the name. A box left unticked posts only name=off; a ticked
  // one posts name=off and then name=on, and the later pair wins.
  // Exception*: name + " does not exist", "invalid item in getEditorBoolean".
  static std::string checkboxMarkup(const std::string& name);
  static std::string checkboxMarkup(const std::string& name, bool checked);

  // One row per detected drive: its number, its description and a speed list
  // for each of CD, CD-R, CD-RW, DVD, DVD-R, DVD-RW, DVD+R and DVD+RW.
  // Exception*: a speed item that is missing (name + " does not exist") or
  // not an Integer ("Integer expected").
  static std::string writersTable();

  // The speed list of item `name` holding `value`: "-" (0) and the speeds
  // 1..64 the medium type allows (1, 2 and even speeds; multiples of 4 above
  // 16; up to 32 for DVD reading and 8 for DVD writing). A value the list
  // does not offer gets an option of its own, selected: a browser submits
  // the first option of a list with none selected, and that would set the
  // drive's speed to 0 unasked.
  static std::string speedList(const std::string& name, int value);

  // `text` HTML-escaped for an attribute or a cell, with "@" written as
  // "&#64;": the page's later steps fill "@...@" placeholders, and a value
  // such as logoURL's "http://@SERVER@:@PORT@/..." must reach the form as it
  // is stored, or the next save would write the filled-in host into the file.
  static std::string escape(std::string_view text);

  // What a submission typed into a field whose value was refused ("abc" for
  // a number): the page built for that submission shows it again beside
  // the red message, instead of the old value, so the user can mend it.
  // Kept for the thread that handles the submission and builds its page;
  // takeTyped hands it over once and forgets it.
  static void rememberTyped(const std::string& name, const std::string& text);
  static std::map<std::string, std::string> takeTyped();
};
