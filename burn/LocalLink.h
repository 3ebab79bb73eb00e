// Linking of files uploaded from the server machine itself: a client that
// connects from 127.0.0.1 may name, with "putFileStart", the local path of
// the file it uploads. The server then compares the first MiB of the
// upload with that file and, when they agree, links the file into the
// session instead of storing the upload; the client is told "file linked"
// and need not send the rest. A shorter upload is linked at its end when
// it equals the whole file. Any mismatch turns the upload into an
// ordinary one: the bytes already compared are written to the session
// first, so nothing is lost.
//
// The server reads the file with its own rights on behalf of a client it
// cannot identify, so only a file that every local user could read is
// linked: a regular file readable by others, below directories that others
// may search (judged on the real path, links resolved; the link points to
// that real path). Everything else is uploaded as usual.
//
// One object per connection handler, used by its thread only; it owns the
// open file it compares with and the compare buffer.
#pragma once

#include <memory>
#include <string>

#include "os/FileDescriptor.h"

class ByteSource;
class Session;

class LocalLink {
 public:
  static constexpr long kCompareSize = 1048576;

  LocalLink() = default;
  ~LocalLink() { reset(); }
  LocalLink(const LocalLink&) = delete;
  LocalLink& operator=(const LocalLink&) = delete;

  // The upload start hook's part: forgets the previous upload, and starts
  // comparing when `peer` is "127.0.0.1" and `localPath` names a file that
  // may be linked. False: the caller starts an ordinary upload.
  bool start(const std::string& peer, const std::string& localPath, const std::string& name);
  // True while comparing, and after the upload was linked.
  bool handles() const { return comparing() || linked_; }
  bool linked() const { return linked_; }
  // The upload continue hook's part for `count` raw bytes of `client`:
  // returns the reply text, "file linked" or "file continued". Exception*
  // "unexpected end of inStream" when the client's bytes end, and the
  // session's errors once the upload became an ordinary one.
  const char* carryOn(ByteSource& client, long count, Session& session);
  // The upload end hook's part: links an upload that agreed with the whole
  // file (same size), or stores the compared bytes as an ordinary upload
  // and closes it with `mode` and `time`. A linked file counts against the
  // session's allowance with its whole size: "session to big" when it
  // exceeds what is left, as its upload would.
  void finish(Session& session, int mode, long long time);
  // Closes the compare file, frees the buffer, clears linked.
  void reset();

  // The file rule: the real path of `path` when it is a regular file that
  // others may read, below directories that others may search; "" when not.
  // `fd` receives the file open for reading (nothing when "").
  static std::string linkable(const std::string& path, FileDescriptor& fd);
  // The file rule on descriptors, for a path without links (what
  // `linkable` returned, kept in the session's link): the file open for
  // reading, or -1 when a component is a link now, a directory on the way
  // does not let others through, or the file is no regular file that others
  // may read. The image step reads linked files through it (LinkTree).
  static int openLinkable(const std::string& real);
  // Its two halves: the directory `real` (every directory on the way and
  // itself letting others through, no link) as an O_PATH descriptor, and
  // the file `name` in such a directory. Many files of one directory are
  // so opened with one walk.
  static int openLinkableDirectory(const std::string& real);
  static int openLinkableIn(int directory, const std::string& name);

 private:
  bool comparing() const { return static_cast<bool>(fd_); }
  // carryOn's work; `left` counts down the block's bytes still unread.
  const char* compareOrStore(ByteSource& client, long& left, Session& session);
  // The compared file is still the one at the link source.
  bool sameFileAtSource() const;
  // Makes the link, counting the whole file against the session's
  // allowance ("session to big"); false (nothing changed) when it cannot be
  // made.
  bool link(Session& session);
  // Turns the upload into an ordinary one: the session file under the link
  // name receives the bytes compared so far.
  void storeCompared(Session& session);
  void closeCompareFile();

  std::string source_;  // the real path of the local file
  std::string name_;    // the file's name in the session
  FileDescriptor fd_;   // the compare file
  std::unique_ptr<char[]> buffer_;
  long position_ = 0;  // bytes compared so far
  bool linked_ = false;
};
