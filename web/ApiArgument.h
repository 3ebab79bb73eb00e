// The browser API's values on their way into client-protocol commands.
//
// A project is a protocol connection, and the API writes its commands as
// lines: a line feed in a value would end the command and start another
// one ({"medium":"CD-R\nburnSession"} once burnt an empty disc). So every
// value that becomes a protocol argument is first checked (no control
// character at all: the protocol's own clients cannot send one either) and
// then encoded as protocol 4 encodes arguments (lumbrin's ArgumentEncoder,
// decoded by the server's codec::decodeArgument): printable ASCII but "%"
// as it is, every other character as "%XX" or "%uXXXX" of its code point.
// Four hex digits carry no character above U+FFFF, which is refused, as
// lumbrin refuses it.
#pragma once

#include <string>

class ApiArgument {
 public:
  // Why `text` cannot become an argument ("" when it can): a control
  // character (below 32, or 127), a character above U+FFFF, or, with
  // `utf8Only`, bytes that are no UTF-8 (names, volume IDs and media go to
  // the disc and the tools as they are; a password may hold old Latin-1
  // bytes, which stand for themselves as lumbrin sends them).
  static std::string refusal(const std::string& text, bool utf8Only = true);
  // The argument for `text`, which refusal() accepted.
  static std::string encode(const std::string& text);
  // The same for the arguments that the server decodes once more as keys
  // (setVolumeID, setAcceptKey, setWriteProtection): encoded twice, as
  // lumbrin sends them, so that "50% off" does not arrive as "50_off".
  static std::string encodeKey(const std::string& text) { return encode(encode(text)); }
};
