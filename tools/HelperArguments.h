// The argument lists that the set-user-id helpers hand to Debian's cdrecord
// (wodim) and cdrdao, which then run with root's rights: exactly the forms
// the server itself passes, so that a member of the server's group who
// runs a helper by hand gets nothing root could do beyond writing CDs.
// Anything else is refused before root's rights are used. (Refused were,
// among others: "dev=/dev/null textfile=/root-only", which read a root-only
// file and told its bytes in the error; "-msifile=PATH", which wrote
// anywhere as root; "driveropts=tattoofile=PATH".)
//
// cdrecord, word by word (the server's runs: version and help, the bus
// scans, inquiry, table of contents, ATIP, multi-session info, tray,
// writing, blanking and copying, with the configured extra words):
//   - flags of those runs: -version -help -scanbus -inq -V -v -toc -atip
//     -msinfo -eject -load -dummy -multi -waiti -data -pad -nopad -audio
//     -dao -sao -tao -raw -raw96r -raw96p -raw16 -overburn -immed -force
//     -swab -isosize -text -useinfo;
//   - dev=ADDRESS, an address of the bus scan ("1,0,0", "ATAPI:0,1,0") or
//     "ATAPI" (the ATAPI scan); never a device file or a remote address;
//   - speed=N gracetime=N fs=N[k|m] tsize=N[s] padsize=N[s] with digits,
//     blank=MODE with cdrecord's modes, driveropts=LIST of the drive
//     options that take no file;
//   - "-" (the image on standard input);
//   - a file: an absolute path inside the spool directory (see below);
//   - the word after -isosize: a CD drive's block device under /dev
//     (major 11, the SCSI CD-ROM driver), the source of a copy.
// cdrdao: nothing (its version), or "copy" followed by -n --on-the-fly
// --simulate --eject --fast-toc --force --overburn --reload and --speed N,
// -v N, --buffers N, --paranoia-mode N, --device ADDRESS, --source-device
// ADDRESS, --driver NAME, --source-driver NAME; --on-the-fly is required
// (without it cdrdao writes its image file where it runs, as root).
//
// A file is accepted when its path lies textually below the spool
// directory (no "." or ".." on the way), every directory below the spool
// directory on the way is a directory and no link, and the file is a
// regular file, or a link to "/proc/self/fd/N" where descriptor N is open
// for reading in this process (the server's pinned files: the descriptor
// was opened with the server's own rights, so root opening it again gives
// nothing the caller did not have). The helpers look at the files with the
// caller's rights (toolAsRoot.cpp), so a caller who cannot reach the spool
// directory has none accepted.
//
// Pure: file-system reads only.
#pragma once

#include <string>
#include <vector>

class HelperArguments {
 public:
  enum class Tool { kCdrecord, kCdrdao };

  // "" when `args` (argv without the program name) is a form the server
  // passes; else the reason, naming the refused word.
  static std::string refusal(Tool tool, const std::vector<std::string>& args,
                             const std::string& spoolDir);

  // The pieces, for the tests.
  static bool isAddress(const std::string& address, bool cdrecord);
  static std::string fileRefusal(const std::string& path, const std::string& spoolDir);
};
