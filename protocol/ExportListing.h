// The listing of a directory below the export directory (the command
// `list`): one line per entry with its kind, size and encoded name, and for
// audio files their playing time, read from the file headers.
//
// A line is: "d" or "f", a blank, the size in bytes, a blank, the name
// encoded for the client (codec::encodeName), and for names ending in
// ".mp3"/".MP3", ".ogg"/".OGG" or ".wav"/".WAV" (these two spellings only)
// " MP3 ", " OGG " or " WAV " and the whole seconds.
//
// A failure is an Exception* with the user's text ("not a directory",
// "file name contains /../", and those of the header analyses: "Cannot open
// <path>", "is not a MP3", "no Vorbis identification header", "Unexpected
// end of input stream", "unknown vorbis_version N", "is not a WAV", "has an
// invalid format"); lines already sent stay sent, so one malformed audio file
// ends the listing of its directory.
//
// Links are followed under the export directory's rule (TrustedLinks), as
// linkFile and linkTrack follow them: a directory reached only through an
// untrusted link is "not a directory", and an entry that is an untrusted
// link is listed like a dangling one ("f 0 name", no playing time).
#pragma once

#include <functional>
#include <string>

namespace ExportListing {

// Lists `exportDir`/`dir` (trailing slashes removed), handing each line to
// `send` in directory order. "." and ".." are never listed.
void list(const std::string& exportDir, const std::string& dir,
          const std::function<void(const std::string&)>& send);

// The audio suffix of the entry `name` at `path` (" MP3 215"), "" for other
// names.
std::string audioSuffix(const std::string& name, const std::string& path);

}  // namespace ExportListing
