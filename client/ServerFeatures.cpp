/*
 * Turns greeting lines into fields, one line per call, and prints those fields as aligned text.
 * Parsing fills in step by step: INFO lines give the product and greeting, known HINT words set a
 * flag or number, and unknown ones are kept for display. describe() only reads the result, so it
 * has to run after the lines have been fed in; before that it shows the defaults.
 */
#include "client/ServerFeatures.h"

#include <cstdlib>
#include <sstream>

void ServerFeatures::take(const std::string& line) {
  // A line without a blank is all kind and no text: substr(0, npos) takes the whole of it.
  size_t blank = line.find(' ');
  std::string kind = line.substr(0, blank);
  std::string text = blank == std::string::npos ? "" : line.substr(blank + 1);
  if (kind == "INFO") {
    if (product.empty())
      product = text;
    else
      greeting.push_back(text);
    return;
  }
  if (kind != "HINT") return;
  std::istringstream words(text);
  std::string word;
  words >> word;
  // Reads the word after the keyword from the same stream. A missing or non-numeric word gives 0.
  auto number = [&]() {
    int value = 0;
    words >> value;
    return value;
  };
  if (word == "anonymousUse")
    anonymousUse = true;
  else if (word == "audioCDSupport")
    audioCD = true;
  else if (word == "cdrdao")
    cdrdao = true;
  else if (word == "copySupport")
    copy = true;
  else if (word == "defaultSpeed")
    defaultSpeed = number();
  else if (word == "maxCopies")
    maxCopies = number();
  else if (word == "maxSpeed")
    maxSpeed = number();
  else if (word == "mp3")
    mp3 = true;
  else if (word == "ogg")
    ogg = true;
  else if (word == "overburnSupport")
    overburn = true;
  else if (word == "verify")
    verify = true;
  else if (word == "writeProtection")
    writeProtection = true;
  else if (word.rfind("DVD", 0) == 0 || word.rfind("BD-", 0) == 0) {
    // The first word was already read, so it is stored before the loop reads on: "DVD+R DVD+RW"
    // gives two entries. Later media lines append to the same list.
    do dvdMedia.push_back(word);
    while (words >> word);
  } else {
    // Keeps the whole text, not just the first word, so its figures reach the "also:" lines.
    other.push_back(text);
  }
}

std::vector<std::string> ServerFeatures::describe() const {
  std::vector<std::string> lines;
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  lines.push_back("anonymous use:    " + std::string(yes(anonymousUse)) +
                  (anonymousUse ? "" : " (log in with --user NAME)"));
  std::string audio = yes(audioCD);
  if (audioCD)
    audio += std::string(" (WAV") + (mp3 ? ", MP3" : "") + (ogg ? ", Ogg Vorbis" : "") + ")";
  lines.push_back("audio CDs:        " + audio);
  lines.push_back("CD copies:        " + std::string(yes(copy)) +
                  (copy && cdrdao ? " (with cdrdao)" : ""));
  std::string dvd, bd;
  for (const std::string& m : dvdMedia) {
    std::string& list = m.rfind("BD-", 0) == 0 ? bd : dvd;
    list += (list.empty() ? "" : " ") + m;
  }
  lines.push_back("DVD media:        " + (dvd.empty() ? std::string("none") : dvd));
  lines.push_back("BD media:         " + (bd.empty() ? std::string("none") : bd));
  lines.push_back("copies per job:   up to " + std::to_string(maxCopies));
  lines.push_back("speed:            default " + std::to_string(defaultSpeed) + "x, maximum " +
                  std::to_string(maxSpeed) + "x");
  lines.push_back("verify:           " + std::string(yes(verify)));
  lines.push_back("overburn:         " + std::string(yes(overburn)));
  lines.push_back("write protection: " + std::string(yes(writeProtection)));
  for (const std::string& o : other) lines.push_back("also:             " + o);
  return lines;
}
