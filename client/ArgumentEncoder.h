// The argument encoding of client protocol 4, both ways.
//
// The server splits a command line at white space and decodes each argument:
// "%XX" is a character code of two hex digits, "%uXXXX" one of four. So every
// byte that is not printable ASCII, and "%" itself, has to be escaped. Local
// names are read as UTF-8: a valid sequence becomes its code point (the
// server stores it as UTF-8 or Latin-1, as its item useUTF8 says); a byte that
// is not part of valid UTF-8 (an old Latin-1 name) is sent as that byte's
// code, so it arrives unchanged where the server stores Latin-1.
#pragma once

#include <string>
#include <string_view>

class ArgumentEncoder {
 public:
  // One argument ready for a command line. Throws ClientFailure (local file)
  // for a character above U+FFFF, which "%u" with four digits cannot carry.
  static std::string encode(std::string_view text);
  // A name as the server sends it in listings ("%XX" and "%uXXXX" code
  // points), turned into UTF-8 for the terminal.
  static std::string decode(std::string_view text);
  // Appends the UTF-8 form of a code point below 0x10000.
  static void appendUTF8(std::string& out, unsigned code);
};
