// The version checks of the installation checks, as pure functions: each
// reads the output of one tool's version call (standard error merged into
// standard output, one entry per line) and its exit result, and either
// returns what it read or throws the check's Exception* with its help.
//
// Each reading has two texts. `version` is what the check's rule reads
// from the lines; the checks decide on it (the DVD tool's minimum version,
// the Ogg decoder's "1.0rc"). `shown` is the best description of the tool
// for the about page: several of today's tools print their version where
// the old rules do not look (Debian's wodim answers with a compatibility
// line first and its own name on the second line, genisoimage called as
// mkisofs likewise, mpg123 writes "version" in lower case, SoX writes
// "SoX v14.4.2"), so `shown` falls back to those lines.
#pragma once

#include <string>
#include <vector>

class ToolVersion {
 public:
  struct Output {
    std::vector<std::string> lines;  // without line ends
    int result = 0;                  // the Process result; 0 is success
  };
  struct Reading {
    std::string version;  // the rule's text ("" when the rule reads nothing)
    std::string shown;    // for the about page
  };

  // "cdrecord -version". Exception*: "Cannot run cdrecord", "Cannot get
  // version of cdrecord", "cdrecord with resmgr patch" (help
  // "/config/error/resmgrPatch.html"), "Error running \"cdrecord -version\"".
  static Reading cdrecord(const Output& out);
  // "mkisofs -version"; lines containing ".mkisofsrc" are skipped.
  // Exception*: "Cannot run mkisofs", "Error running mkisofs -version",
  // "Cannot get the version of mkisofs".
  static Reading mkisofs(const Output& out);
  // "growisofs -version"; versions below 5.2 are refused. `version` is cut
  // at its first ",". Exception* (help "/config/error/dvd+rw-tools.html"):
  // "Cannot run growisofs (" + path + ")", "Unexpected output of
  // \"growisofs -version\"", "growisofs M.m is to old".
  static Reading growisofs(const Output& out, const std::string& path);
  // "mpg123 --longhelp": lines "Version %s". Exception* "Cannot run mpg123
  // (" + path + ")" (help "/config/error/mpg123.html").
  static Reading mpg123(const Output& out, const std::string& path);
  // "ogg123 --version": lines "%s %[^:]" give the second field. Exception*
  // "Cannot run ogg123 (" + path + ")" (help "/config/error/ogg123.html").
  // The caller refuses a version containing "1.0rc" (oldOgg123).
  static Reading ogg123(const Output& out, const std::string& path);
  // Exception* "ogg123 " + version + " does not work with REDodorud. Get 1.0!"
  // (help "/config/error/ogg123.html") when the version contains "1.0rc".
  static void refuseOldOgg123(const std::string& version);
  // "sox -h": lines "%[^:]: Version %s". Exception* "Cannot run sox (" +
  // path + ")" (help "/config/error/sox.html").
  static Reading sox(const Output& out, const std::string& path);
};
