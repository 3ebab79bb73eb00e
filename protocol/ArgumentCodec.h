// The encodings of the client protocol: how command arguments arrive and how
// file names are sent back.
#pragma once

#include <string>
#include <vector>

namespace codec {

// Splits a command line into at most `maxWords` words, separated by white
// space as the C library's "%s" conversion reads them: the command and its
// arguments, still encoded.
std::vector<std::string> splitWords(const char* line, size_t maxWords = 5);

// Decodes one argument in place.
//  - protocol below 4: a backslash takes the next character literally, a
//    backslash and an underscore stand for a blank, a final backslash is dropped.
//  - protocol 4 and above: "%XX" and "%uXXXX" stand for character codes;
//    1..127 the byte; above 127 UTF-8 when `utf8`, else Latin-1 up to 255 and
//    "_" beyond; 0 gives "_"; a malformed escape becomes "_" and what follows
//    its first digit position is read as ordinary characters; a final "%" is
//    dropped.
void decodeArgument(std::string& word, int protocol, bool utf8);

// Encodes a file name for the client: the name is read as UTF-8 (invalid
// bytes stand for themselves); characters 33..126 except "%" stay, others
// below 256 become "%XX", larger ones "%uXXXX" (upper-case hex).
std::string encodeName(const std::string& name);

// Throws Exception* "file name contains /../" when a component of the path
// (separated by any number of slashes) is exactly "..".
void checkFileName(const std::string& path);

}  // namespace codec
