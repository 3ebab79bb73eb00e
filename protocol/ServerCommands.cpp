// The dispatcher of the connection handler: executeCommand and every command
// of the client protocol.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <thread>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Util.h"
#include "os/Directory.h"
#include "os/File.h"
#include "os/FileDescriptor.h"
#include "os/TrustedLinks.h"
#include "protocol/Accounts.h"
#include "protocol/ArgumentCodec.h"
#include "protocol/Evictions.h"
#include "protocol/ExportListing.h"
#include "protocol/LineStrArchive.h"
#include "protocol/LoginThrottle.h"
#include "protocol/Server.h"
#include "protocol/Session.h"
#include "protocol/Store.h"

namespace {

// A whole word of decimal digits with an optional sign.
bool parseDecimal(const std::string& word, long long& value) {
  // On failure value keeps what it held; announcedBytes() relies on this for its -1.
  if (word.empty()) return false;
  // strtoll sets errno on overflow but never clears it, so an old error would make a good number
  // look bad.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(word.c_str(), &end, 10);
  // strtoll skips leading blanks by itself, so the first character is checked too: " 12" is
  // refused there, "12x" and a lone "-" by the test of *end.
  if (errno != 0 || *end != '\0' || !(isdigit(word[0]) || word[0] == '-' || word[0] == '+'))
    return false;
  value = v;
  return true;
}

bool parseOctal(const std::string& word, long long& value) {
  // Demanding a digit first rules out signs, so the result is never negative. "644" gives 420,
  // while "689" stops at the 8 and is refused.
  if (word.empty() || !isdigit(static_cast<unsigned char>(word[0]))) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(word.c_str(), &end, 8);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

std::string cut32(std::string text) {
  if (text.size() > 32) text.resize(32);
  return text;
}

bool isAnyOf(const std::string& word, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (word == name) return true;
  return false;
}

// Returns the exception instead of throwing it, so that the call sites read as a throw. The catch
// in readCommand() frees it.
Exception* commandError() { return new Exception("error in command"); }

// The most one upload command may announce: what the spool could ever hold.
long long maxUploadBytes() {
  // A negative setting counts as 0, and then every upload of at least one byte is refused. A
  // setting of 700 allows 734003200 bytes.
  long long megabytes = std::max(Config::get().cachedMaxMBytesInSpoolDir(), 0);
  return megabytes * 1048576LL;  // the setting is a 32-bit number: no overflow
}

// total += count, held at the largest value instead of overflowing.
void addSaturating(long long& total, long long count) {
  // On overflow the builtin leaves the wrapped sum in total, which is then replaced. Only the
  // upper limit is handled, so callers refuse negative counts first.
  if (__builtin_add_overflow(total, count, &total)) total = std::numeric_limits<long long>::max();
}

}  // namespace

// The word counts tested here have to match those dispatchFiles() demands, or an accepted upload
// would have no bytes owed and readRaw() would return 0. For "putFile a.txt 120 644 0" the result
// is 120; a wrong number of words or a bad number gives -1.
long long Server::announcedBytes(const std::string& command) const {
  long long count = -1;
  size_t k = words_.size() - 1;
  if (command == "putFile" && k == 4) parseDecimal(words_[2], count);
  if (command == "putFileContinue" && k == 1) parseDecimal(words_[1], count);
  if (command == "putTrack" && k == 2) parseDecimal(words_[2], count);
  return count;
}

// The order of the steps matters: the owed bytes are noted before a check can throw, the password
// is replaced before the line is logged, and the permission check comes before project recording
// and dispatch().
void Server::executeCommand() {
  ++openCommands_;
  // Up to five blank-separated words, as the C library's "%s" reads them.
  words_ = codec::splitWords(lineStr_);
  const bool anyWord = !words_.empty();
  // Keeps words_[0] valid for an empty line, and words_.size() - 1 from wrapping around in the
  // functions called below.
  if (!anyWord) words_.emplace_back();
  bool utf8 = Config::get().active(setting::useUTF8);
  // Starts at 1: the command word itself is compared as it was sent.
  for (size_t i = 1; i < words_.size(); ++i) codec::decodeArgument(words_[i], protocol_, utf8);
  const std::string command = words_[0];

  // Raw bytes this command announced are owed from here on: whatever fails
  // below, they are read and dropped before the ERR line.
  long long announced = announcedBytes(command);
  owedBytes_ = announced > 0 ? announced : 0;

  // Replies held for earlier pipelined commands go out before any other
  // command runs: it may take long (a burn, a wait for a session place).
  holdReply_ = command == "putFile" || command == "mkdir";
  if (!holdReply_) flushHeldReplies();

  maskPassword();
  if (command.starts_with("putFile") || command == "mkdir")
    theLog.printf4("command: <%s>", lineStr_);
  else
    theLog.printf3("command: <%s>", lineStr_);

  if (announced > maxUploadBytes()) {
    // No session could ever take that much, and skipping the bytes would not
    // end in any reasonable time: the stream cannot be brought back to a
    // command line, so the command is refused and the connection ends.
    owedBytes_ = 0;
    // Set before the throw, so readCommand() still sends the ERR line and the loop then ends.
    quit_ = true;
    throw new Exception("session to big");
  }

  // The listed commands let a client introduce itself, log in or ask for an account, so they have
  // to work before loggedIn() is true.
  if (!loggedIn() && !Config::get().active(setting::anonymousUse) &&
      !isAnyOf(command, {"client", "login", "newAccount", "setProtocol", "system", "user", "vm"}))
    throw new Exception("Anonymous use is not permitted.");

  // After saveProject the connection records: these five commands are written to the project file
  // and answered OK, not executed. "list" runs without ending the recording; any other command
  // closes the file first and then runs as usual.
  if (projectFile_) {
    if (isAnyOf(command, {"add", "mkdir", "mv", "rm", "type"})) {
      recordProjectLine();
      replyOK("%s", "");
      return;
    }
    if (command != "list") closeProject();
  }

  if (lineStr_[0] == '\0') throw new Exception("empty command");
  dispatch(command);
}

void Server::login(const std::string& name, const std::string& hash) {
  LoginThrottle& throttle = LoginThrottle::instance();
  if (throttle.blocked(peerName_))
    throw new Exception("Too many failed logins; try again in a minute.");
  try {
    // The shared pointer keeps this set of accounts alive for the whole call, even if
    // Accounts::current() starts to return another one meanwhile.
    std::shared_ptr<Accounts> accounts = Accounts::current();
    // Thrown inside the try block, so an attempt without accounts is counted and delayed like a
    // wrong password.
    if (!accounts) throw new Exception("Unknown user.");
    accounts->login(name, hash);
  } catch (Exception* e) {
    // Guessing is slowed for everyone: each failure is answered late, on
    // this connection's thread only.
    std::unique_ptr<Exception> owned(e);
    throttle.failed(peerName_);
    std::this_thread::sleep_for(throttle.delay());
    // release() hands the exception on to the next catch; otherwise owned would delete it while it
    // is being thrown.
    throw owned.release();
  }
  // The account's name as the file holds it (":" stored as "_"): a login as
  // ":unknown" is the account "_unknown", never the owner key ":unknown" of
  // the anonymous sessions.
  loginName_ = util::colonsToUnderscores(name);
  // Reached only after accounts->login() returned, so a failed attempt leaves an earlier login
  // untouched. Any value other than "unknown" here makes loggedIn() true.
  passwordHash_ = hash;
}

void Server::maskPassword() {
  size_t index = 0;
  if (words_[0] == "changePassword" && words_.size() >= 2) index = 1;
  if (words_[0] == "login" && words_.size() >= 3) index = 2;
  if (index == 0) return;
  words_[index] = Accounts::hash(words_[index]);
  // The clear password never reaches the log: the line is rebuilt from the words.
  std::string rebuilt;
  for (const std::string& word : words_) {
    if (!rebuilt.empty()) rebuilt += ' ';
    rebuilt += word;
  }
  // Zeros after it: the clear words of the line read stay nowhere.
  memset(lineStr_, 0, sizeof lineStr_);
  snprintf(lineStr_, sizeof lineStr_, "%s", rebuilt.c_str());
}

// Each group returns false for a name it does not know and true once it has handled the command;
// failures leave as exceptions. Only a name that no group knows reaches the archive and the error.
void Server::dispatch(const std::string& command) {
  if (dispatchIdentity(command) || dispatchOptions(command) || dispatchSessions(command)) return;
  saveLineStr();
  throw new Exception("unknown command");
}

bool Server::dispatchIdentity(const std::string& command) {
  // The number of arguments, without the command word.
  const size_t k = words_.size() - 1;
  if (command == "client" || command == "vm" || command == "noop") {
    replyOK("%s", "");
  } else if (command == "system") {
    if (k >= 1) systemName_ = words_[1];
    if (k >= 2) systemVersion_ = words_[2];
    replyOK("%s", "");
  } else if (command == "user") {
    // "noID" leaves localUserID_ at "unknown", which selects the shorter form of the name below.
    if (k >= 1 && words_[1] != "noID") localUserID_ = words_[1];
    if (k >= 2) localUserName_ = words_[2];
    // The name is made once: a second "user" command, or one after a login, does not change it.
    // The system name has to arrive before "user" to become part of it.
    if (loginName_ == "unknown") {
      // The identity names project directories and child-log files: it must
      // stay one path component.
      auto safe = [](std::string part) {
        for (char& c : part)
          if (c == '/') c = '_';
        return part;
      };
      // After "system Linux", the line "user 501 guest" gives "Linux-501-guest" and "user noID
      // guest" gives "Linux-guest".
      loginName_ = localUserID_ != "unknown"
                       ? safe(systemName_) + "-" + safe(localUserID_) + "-" + safe(localUserName_)
                       : safe(systemName_) + "-" + safe(localUserName_);
    }
    replyOK("%s", "");
  } else if (command == "setProtocol") {
    long long version = 0;
    // The range is checked before the cast, which could otherwise turn a huge number into a
    // valid-looking version.
    if (k != 1 || !parseDecimal(words_[1], version) || version < INT_MIN || version > INT_MAX)
      throw new Exception("invalid");
    protocol_ = static_cast<int>(version);
    // Only switches the output on: going back to protocol 1 later leaves both flags set.
    if (protocol_ > 1) showCdrecord_ = showMkisofs_ = true;
    replyOK("%s", "");
  } else if (command == "login") {
    if (k != 2) throw commandError();
    // Below protocol 3 the command checks nothing and is still answered OK, but loggedIn() stays
    // as it was, so requireLogin() goes on refusing such a client.
    if (protocol_ >= 3) login(words_[1], words_[2]);
    replyOK("LOGIN completed");
  } else if (command == "newAccount") {
    if (k != 2) throw commandError();
    std::shared_ptr<Accounts> accounts = Accounts::current();
    if (!accounts) throw new Exception("Cannot write to the accounts file.");
    accounts->newAccount(words_[1], words_[2], Accounts::sendMail);
    replyOK("added");
  } else if (command == "changePassword") {
    if (k != 1) throw commandError();
    requireLogin();
    std::shared_ptr<Accounts> accounts = Accounts::current();
    if (accounts) accounts->changePassword(loginName_, words_[1]);
    // Reached only if the account change did not throw. The word already holds the hash that
    // maskPassword() put there.
    passwordHash_ = words_[1];
    replyOK("%s", "");
  } else if (command == "quit") {
    theLog.print(3, "connection terminated by client");
    quit_ = true;
    replyOK("%s", "");
  } else {
    return false;
  }
  return true;
}

bool Server::dispatchOptions(const std::string& command) {
  const size_t k = words_.size() - 1;
  Config& config = Config::get();
  if (command == "resetOptions") {
    options_.reset(protocol_);
  } else if (command == "setAcceptKey" || command == "setVolumeID" ||
             command == "setWriteProtection") {
    const char* usage = command == "setAcceptKey"  ? "setAcceptKey <key>"
                        : command == "setVolumeID" ? "setVolumeID <ID>"
                                                   : "setWriteProtection <key>";
    if (k != 1) throw new Exception("%s", usage);
    std::string value = words_[1];
    codec::decodeArgument(value, protocol_, config.active(setting::useUTF8));
    value = cut32(value);
    if (command == "setAcceptKey") options_.acceptKey = value;
    if (command == "setVolumeID") options_.volumeID = value;
    if (command == "setWriteProtection") options_.writeProtection = value;
  } else if (command == "setBootImage") {
    if (k != 1) throw new Exception("setBootImage <filename>");
    codec::checkFileName(words_[1]);
    std::string name = words_[1];
    name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size()
                                                                   : name.find_first_not_of('/'));
    options_.bootImage = name;
  } else if (command == "setCopies") {
    long long n = 0;
    if (k != 1 || !parseDecimal(words_[1], n) || n < 1 || n > config.plain().maxCopies)
      throw new Exception("missing or invalid argument");
    options_.copies = static_cast<int>(n);
  } else if (command == "setSpeed") {
    long long n = 0;
    if (k != 1 || !parseDecimal(words_[1], n) || n < INT_MIN || n > INT_MAX)
      throw new Exception("missing or invalid argument");
    int maxSpeed = config.plain().maxSpeed;
    options_.speed = n > maxSpeed ? maxSpeed : static_cast<int>(n);
  } else if (command == "setMedium") {
    if (k != 1)
      throw new Exception(
          "setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | BD-R | BD-RE]");
    if (words_[1] != "CD-R" && words_[1] != "CD-RW") checkMediumSupport(words_[1]);
    options_.medium = words_[1];
  } else if (command == "setVerify") {
    if (!config.active(setting::verify)) throw new Exception("not supported");
    options_.verify = true;
  } else if (command == "setBlankTOC") {
    setOnly(options_.blankTOC);
  } else if (command == "setBurnOffline") {
    setOnly(options_.burnOffline);
  } else if (command == "setCloseCD") {
    setOnly(options_.closeCD);
  } else if (command == "setDAO") {
    setOnly(options_.DAO);
  } else if (command == "setDVDVideo") {
    setOnly(options_.DVDVideo);
  } else if (command == "setFormat") {
    setOnly(options_.format);
  } else if (command == "setHFS") {
    setOnly(options_.HFS);
  } else if (command == "setHideContents") {
    setOnly(options_.hideContents);
  } else if (command == "setJoliet") {
    setOnly(options_.Joliet);
  } else if (command == "setLaserOff") {
    setOnly(options_.laserOff);
  } else if (command == "setOverburn") {
    setOnly(options_.overburn);
  } else if (command == "setRejectEmptyCD") {
    setOnly(options_.rejectEmptyCD);
  } else if (command == "setRejectUnprotectedCD") {
    setOnly(options_.rejectUnprotectedCD);
  } else if (command == "setRockRidge") {
    setOnly(options_.rockRidge);
  } else if (command == "setShowCdrecord") {
    setOnly(showCdrecord_);
  } else if (command == "setShowMkisofs") {
    setOnly(showMkisofs_);
  } else {
    return false;
  }
  replyOK("%s", "");
  return true;
}

bool Server::dispatchSessions(const std::string& command) {
  const size_t k = words_.size() - 1;
  if (command == "newSession" || command == "openSession") {
    if (k > 1) throw commandError();
    newSession(command == "newSession");
  } else if (command == "closeSession") {
    session_.reset();
    replyOK("%s", "");
  } else if (command == "getSessionInfo") {
    if (k != 1) throw new Exception("in command %s", command.c_str());
    SessionInfo info = store().getSessionInfo(loginName_, words_[1]);
    sendLine("HINT", "files %d", info.files);
    sendLine("HINT", "tracks %d", info.tracks);
    replyOK("%s", "");
  } else if (command == "listSessions") {
    for (const String& name : store().listSessions(loginName_, 100)) toClient("HINT", name.str());
    // From level 5 on, the owner also hears which projects were removed to
    // make room, and when. A listed name never holds a "-" (session IDs
    // turn it into "_"), so the time in these lines tells them apart.
    if (protocol_ >= kEvictionLevel)
      for (const Evictions::Entry& gone :
           Evictions::instance().ofOwner(Evictions::split(Store::sessionId(loginName_, "")).owner))
        sendLine("HINT", "removed %s %s", Evictions::timeText(gone.when).c_str(),
                 gone.name.c_str());
    replyOK("%s", "");
  } else if (command == "deleteSession") {
    if (k != 1) throw commandError();
    if (protocol_ < kDeleteSessionLevel)
      throw new Exception("deleteSession needs protocol level %d (setProtocol %d)",
                          kDeleteSessionLevel, kDeleteSessionLevel);
    requireLogin();
    deleteSession(words_[1]);
  } else if (command == "listProjects") {
    if (k != 0) throw commandError();
    listProjects();
  } else if (command == "saveProject") {
    if (k != 1) throw commandError();
    requireLogin();
    saveProject();
  } else if (command == "loadProject") {
    if (k != 1) throw commandError();
    requireLogin();
    loadProject();
  } else if (command == "list") {
    if (k != 1) throw commandError();
    ExportListing::list(Config::get().active(setting::exportDir).str(), words_[1],
                        [this](const std::string& line) { toClient("HINT", line); });
    replyOK("list done");
  } else if (command == "blank") {
    blankJob(lineStr_);
  } else if (command == "burnSession") {
    burnSession();
  } else if (command == "burnCopy") {
    if (!Config::get().active(setting::copySupport) || !Config::get().copyPossible())
      throw new Exception("not supported");
    burnCopyJob();
  } else {
    return dispatchFiles(command);
  }
  return true;
}

bool Server::dispatchFiles(const std::string& command) {
  static const char* const kFileCommands[] = {"mkdir",           "putFile",    "putFileStart",
                                              "putFileContinue", "putFileEnd", "putTrack",
                                              "remove",          "linkFile",   "linkTrack"};
  bool known = false;
  for (const char* name : kFileCommands) known = known || command == name;
  if (!known) return false;
  requireSession();
  const size_t k = words_.size() - 1;
  long long number = 0, mode = 0, mtime = 0;
  Config& config = Config::get();
  if (command == "mkdir") {
    if (k != 3 || !parseOctal(words_[2], mode) || !parseDecimal(words_[3], mtime))
      throw commandError();
    codec::checkFileName(words_[1]);
    session_->mkdir(String(words_[1]), static_cast<int>(mode), mtime);
    replyOK("directory created");
  } else if (command == "putFile") {
    if (k != 4 || !parseDecimal(words_[2], number) || !parseOctal(words_[3], mode) ||
        !parseDecimal(words_[4], mtime) || number < 0)
      throw commandError();
    addSaturating(bytesReceived_, number);
    codec::checkFileName(words_[1]);
    session_->putFile(*this, String(words_[1]), static_cast<long>(number), static_cast<int>(mode),
                      mtime);
    replyOK("file stored");
  } else if (command == "putFileStart") {
    if (k != 1 && k != 2) throw commandError();
    codec::checkFileName(words_[1]);
    putFileStartHook(words_[1], k == 2 ? words_[2] : "");
    replyOK("file created");
  } else if (command == "putFileContinue") {
    if (k != 1 || !parseDecimal(words_[1], number) || number < 0) throw commandError();
    addSaturating(bytesReceived_, number);
    putFileContinueHook(static_cast<long>(number));
  } else if (command == "putFileEnd") {
    if (k != 2 || !parseOctal(words_[1], mode) || !parseDecimal(words_[2], mtime))
      throw commandError();
    putFileEndHook(static_cast<int>(mode), mtime);
    replyOK("file closed");
  } else if (command == "putTrack") {
    if (k != 2 || !parseDecimal(words_[2], number) || number < 0) throw commandError();
    addSaturating(bytesReceived_, number);
    const std::string& type = words_[1];
    if (type == "wav" || type == "mp3" || type == "ogg") {
      if (!config.active(setting::audioCDSupport)) throw new Exception("no audio CD support");
      if (type == "mp3" && !config.active(setting::MP3decoding))
        throw new Exception("no MP3 decoding");
      if (type == "ogg" && !config.active(setting::oggDecoding))
        throw new Exception("no ogg decoding");
    }
    session_->putTrack(*this, String(type), static_cast<long>(number));
    replyOK("file stored");
  } else if (command == "remove") {
    if (k != 1) throw commandError();
    codec::checkFileName(words_[1]);
    session_->remove(String(words_[1]));
    replyOK("file removed");
  } else if (command == "linkFile") {
    if (k != 2) throw commandError();
    codec::checkFileName(words_[1]);
    codec::checkFileName(words_[2]);
    std::string path = exportPath(words_[1], true);
    if (path.empty())
      throw new Exception(STR + "File " + words_[1] + " does not exist on the server");
    session_->linkFile(String(path), String(words_[2]));
    replyOK("file linked");
  } else if (command == "linkTrack") {
    if (k != 2) throw commandError();
    codec::checkFileName(words_[1]);
    std::string path = exportPath(words_[1], false);
    // What is converted now is read through a descriptor of the file the
    // rule reached, never through the path again; a track that stays a link
    // is held again when the job begins (LinkTree).
    FileDescriptor reached(TrustedLinks(Config::get().active(setting::exportDir).str()).open(path));
    FileDescriptor file(TrustedLinks::reopen(reached.get()));
    if (path.empty() || !file)
      throw new Exception(STR + "Track " + words_[1] + " does not exist on the server");
    session_->linkTrack(String(path), String(words_[2]),
                        String(("/proc/self/fd/" + std::to_string(file.get())).c_str()));
    replyOK("track linked");
  }
  return true;
}

// Returns the path on the server, or an empty string when nothing can be reached there; both
// callers turn that into an exception.
std::string Server::exportPath(const std::string& exportName, bool fallBackToDefault) const {
  auto build = [&](const std::string& dir) {
    // Trailing slashes are dropped: "/export" and "music/" give "/export/music". The size test
    // keeps a lone "/" from becoming empty.
    std::string path = dir + "/" + exportName;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  };
  // Only what can be reached with trusted links counts as present: a link
  // that another user made in the export directory leads nowhere.
  Config& config = Config::get();
  std::string dir = config.active(setting::exportDir).str();
  std::string path = build(dir);
  if (TrustedLinks(dir).reaches(path)) return path;
  if (fallBackToDefault) {
    dir = config.getDefaultValue("exportDir").str();
    path = build(dir);
    if (TrustedLinks(dir).reaches(path)) return path;
  }
  return "";
}

void Server::blankJob(const std::string&) { throw new Exception("not supported"); }

void Server::burnSessionJob() { throw new Exception("not supported"); }

void Server::burnCopyJob() { throw new Exception("not supported"); }

void Server::burnSession() {
  requireSession();
  // An audio track still being converted ends here, as the burn's walk
  // would end it; its failure ends the job as a failure of the walk does.
  if (session_->convertingAudio()) {
    try {
      session_->closeAudioTrack();
    } catch (Exception*) {
      session_.reset();
      throw;
    }
  }
  // Never a file whose upload did not end: burnt, the disc would hold a
  // fragment the user takes for the file. Refused rather than left out,
  // since a disc without the file is no better; the user uploads it again
  // (or removes it) and burns then.
  if (!session_->incompleteUploads().empty()) {
    std::string name = session_->incompleteUploads().front();
    size_t slash = name.find('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);  // inside its data track
    throw new Exception("the upload of %s never ended: upload it again or remove it", name.c_str());
  }
  // Held from here: queued or running, the project is never removed to
  // make room.
  Store::BurnHold hold(session_->id());
  std::string line = lineStr_;
  if (line.find("multi") != std::string::npos) options_.closeCD = false;
  if (line.find("offline") != std::string::npos) options_.burnOffline = true;
  if (words_.size() == 2 && words_[1] == "--reserveWriterOffline") {
    replyOK("reserving and burning offline");
    options_.burnOffline = true;
    detached_ = true;
  }
  // The session is closed after the job, whatever its outcome.
  try {
    burnSessionJob();
  } catch (Exception*) {
    session_.reset();
    throw;
  }
  session_.reset();
}

void Server::putFileStartHook(const std::string& name, const std::string&) {
  session_->putFileStart(String(name));
}

void Server::putFileContinueHook(long count) {
  session_->putFileData(*this, count);
  // Part of the hook and not of dispatchFiles(), so an override has to reply as well.
  replyOK("file continued");
}

void Server::putFileEndHook(int mode, long long time) { session_->putFileEnd(mode, time); }

Store& Server::store() {
  std::shared_ptr<Store> current = Store::current();
  if (!current) throw new Exception("no spool store");
  // Keeps the returned reference valid after the local pointer is gone, even if Store::current()
  // moves on to another store. It holds until the next call of store() replaces it.
  storeHold_ = current;
  return *current;
}

void Server::newSession(bool create) {
  const bool named = words_.size() > 1;
  char number[16];
  snprintf(number, sizeof number, "%04d", clientNumber_);
  std::string owner = loggedIn() ? loginName_ : ":" + loginName_;
  std::string name = named && loggedIn() ? words_[1] : number;
  session_.reset();
  // A new session without a name takes the same place as the temporary one
  // before it: that one is deleted first, so the new session starts empty.
  if (create && temporarySession_ == Store::sessionId(owner, name)) {
    store().removeSession(temporarySession_);
    temporarySession_.clear();
  }
  session_ = store().createSession(*this, owner, name, create);
  if (!temporarySession_.empty() && temporarySession_ != session_->id()) {
    store().removeSession(temporarySession_);
    temporarySession_.clear();
  }
  if (!loggedIn() || !named) {
    temporarySession_ = session_->id();
    session_->setTemporary();
  }
  if (!create) {
    sendLine("HINT", "files %d", session_->files());
    sendLine("HINT", "tracks %d", session_->tracks());
  }
  options_.reset(protocol_);
  if (named) options_.volumeID = words_[1];
  replyOK("%s", "");
  sessionTime_ = time(nullptr);
}

void Server::deleteSession(const std::string& name) {
  // The owner key is this login's: another account's session of the same
  // name is a different session, which this command cannot reach.
  Store& spool = store();
  const std::string id = Store::sessionId(loginName_, name);
  if (!SessionInfo::isSession(spool.sessionPath(id)))
    throw new Exception("no session %s", codec::encodeName(name).c_str());
  // This connection's own open session is closed first; a session that is
  // open elsewhere (a burn of it queued or running, also offline, or another
  // connection of the owner) is left alone.
  if (session_ && session_->id() == id) session_.reset();
  try {
    spool.removeSession(id);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    throw new Exception("session %s is in use (a burn of it is queued or running): not deleted",
                        codec::encodeName(name).c_str());
  }
  if (temporarySession_ == id) temporarySession_.clear();
  theLog.printf3("session %s deleted by its owner", id.c_str());
  replyOK("session deleted");
}

std::string Server::plainHomeDir() { return Config::get().plain().homeDir; }

void Server::sessionCounts(const std::string& name, int& files, int& tracks, int& kbytes) const {
  // Zeroed first, so the early return without a store yields zeros. Unlike store(), this does not
  // throw, and a project listing still works.
  files = tracks = kbytes = 0;
  std::shared_ptr<Store> current = Store::current();
  if (!current) return;
  SessionInfo info = current->getSessionInfo(loginName_, name);
  files = info.files;
  tracks = info.tracks;
  kbytes = static_cast<int>(info.sizeInKBytes);
}

std::string Server::projectDir() const {
  // One path component below homeDir, whatever the login name: "." or ".."
  // would reach other users' projects.
  if (loginName_.empty() || loginName_ == "." || loginName_ == ".." ||
      loginName_.find('/') != std::string::npos)
    throw new Exception("invalid user name");
  return plainHomeDir() + "/" + loginName_;
}

std::string Server::projectPath(const std::string& name) const {
  codec::checkFileName(name);
  return projectDir() + "/" + name;
}

void Server::listProjects() {
  std::string dir = projectDir();
  Directory listing(dir);
  if (!listing.isOpen()) {
    // No directory yet: a user who never saved a project has none. Any
    // other failure is the server's: its path goes to the log only.
    if (errno != ENOENT) {
      LOG_PRINT(1, STR + "Server::listProjects: cannot open " + dir + ": " + strerror(errno));
      throw new Exception("Cannot list the projects");
    }
    replyOK("%s", "");
    return;
  }
  for (std::string name; listing.nextName(name);) {
    struct stat info;
    long long mtime = stat((dir + "/" + name).c_str(), &info) == 0 ? info.st_mtime : 0;
    int files = 0, tracks = 0, kbytes = 0;
    sessionCounts(name, files, tracks, kbytes);
    sendLine("HINT", "%s %d %d %d %lld", codec::encodeName(name).c_str(), files, tracks, kbytes,
             mtime);
  }
  replyOK("%s", "");
}

void Server::saveProject() {
  closeProject();
  std::string path = projectPath(words_[1]);
  // The directory named after the login may not exist before the first save.
  Directory::makeParents(path);
  // "w" empties an existing project of the same name; "e" closes the file on exec, so started
  // tools do not inherit it. Once projectFile_ is open, executeCommand() begins to record.
  projectFile_ = File(path, "we");
  if (!projectFile_) throw new Exception(STR + "Cannot open " + path);
  theLog.printf3("project %s started", path.c_str());
  replyOK("%s", "");
}

void Server::loadProject() {
  closeProject();
  std::string path = projectPath(words_[1]);
  File project(path, "re");
  if (!project) throw new Exception(STR + "Cannot open " + path);
  char line[1024];
  // The recorded commands are only sent back as HINT lines; nothing is executed here.
  while (fgets(line, sizeof line, project.get())) {
    line[strcspn(line, "\n")] = '\0';
    toClient("HINT", line);
  }
  replyOK("%s", "");
}

void Server::recordProjectLine() {
  // Flushed line by line: a line the disk did not take is reported now, not
  // lost in a buffer that is written when the recording ends.
  if (fputs(lineStr_, projectFile_.get()) < 0 || fputc('\n', projectFile_.get()) == EOF ||
      fflush(projectFile_.get()) != 0) {
    // Clears the stream's error state. The file stays open, so the next command is recorded as
    // well.
    clearerr(projectFile_.get());
    throw new Exception("Cannot write to the project file.");
  }
}

// Also called when no project is open: by the destructor, and at the start of each save and load.
void Server::closeProject() { projectFile_.close(); }

void Server::saveLineStr() {
  LineStrArchive::save(Config::get().active(setting::logDir).str(), lineStr_);
}
