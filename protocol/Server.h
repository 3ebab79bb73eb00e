// The connection handler of the client protocol: one per client-protocol
// connection, living on that connection's thread.
//
// The client sends one command per line; every command is answered with
// exactly one final line, "OK text" or "ERR text", after any number of
// intermediate lines (HINT, INFO, CDRECORD, MKISOFS, QVNverify). Every
// Exception* a command throws becomes its ERR line.
//
// Server is the base; DVDplusRW and ServerPro (burn/) derive from it and
// override the hooks. Every connection builds a ServerPro.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "job/BurnOptions.h"
#include "os/File.h"
#include "protocol/ClientWriter.h"
#include "protocol/CommandInput.h"
#include "protocol/StoreClient.h"

class Session;
class Store;

class Server : public StoreClient, public ByteSource {
 public:
  static constexpr int kLineSize = 1024;  // 1023 bytes and the NUL
  // The highest protocol level, and the one that brought deleteSession
  // (docs/protocol.md lists what each level adds).
  static constexpr int kProtocolLevel = 5;
  static constexpr int kDeleteSessionLevel = 5;

  // `preloaded`: client bytes already read from the socket by an earlier reader.
  explicit Server(int fd, std::string preloaded = {});
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The main loop: greeting and admission, then one command after the other
  // until quit is set (quit command, end of input, control characters).
  void serve();
  void greetClient();
  void readCommand();
  void executeCommand();

  // Final replies, printf-style (at most 8191 bytes, cut at the first
  // newline). Sent only while a command owes its reply; never while detached.
  // Final replies wait for a client that does not read up to the write
  // time-out (60 s); intermediate lines sent while a tool runs on this
  // thread never wait (they may be dropped, see ClientWriter). A client that
  // takes nothing for the whole time-out counts as gone: the connection is
  // detached (a running job goes on offline and is logged) and ends after
  // the current command.
  void replyOK(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void replyERR(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Intermediate lines; CDRECORD/MKISOFS only while their show flag is on.
  void sendLine(const char* kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // An intermediate line from a finished text (never a format). A text with
  // a newline is not sent; the log gets "Server::toClient: str contains \n".
  void toClient(const char* kind, const std::string& text);

  void requireLogin() const;    // Exception* "Not logged in."
  void requireSession() const;  // Exception* "no open session"

  // ---- what the spool store and the queues need (StoreClient, ByteSource)
  int clientNumber() const override { return clientNumber_; }
  void sendHint(const String& text) override { toClient("HINT", text.str()); }
  bool isDetached() const override { return detached_; }
  // While a job waits (for a session place, a writer or a medium): waits up
  // to `seconds` for a line from the client and reads it into the command
  // buffer. True when the wait must end (the line is the next command, or
  // the client has gone); a "setBurnOffline" line instead detaches the job
  // and the wait goes on. False when nothing arrived.
  bool filterCancel(int seconds) override;
  // The raw bytes a command announced, never more.
  long read(char* bytes, long max) override { return readRaw(bytes, max); }

  // ---- state other parts read
  bool loggedIn() const { return passwordHash_ != "unknown"; }
  const std::string& loginName() const { return loginName_; }
  const std::string& peerName() const { return peerName_; }
  // The address a relaying front (the browser API, over a socket pair that
  // has no peer address) took the job from. Shown on the status page and in
  // the activity logs in place of the peer; never used for a decision
  // (local linking, login throttling), which keep the socket's own peer.
  void setRelayedPeer(const std::string& address) { relayedPeer_ = address; }
  const std::string& shownPeer() const { return relayedPeer_.empty() ? peerName_ : relayedPeer_; }
  const std::string& localUserName() const { return localUserName_; }
  int protocol() const { return protocol_; }
  // The protocol level (setProtocol) from which listSessions also sends
  // "HINT removed TIME NAME" for the projects removed to make room.
  static constexpr int kEvictionLevel = 5;
  bool quitting() const { return quit_; }
  bool detached() const { return detached_; }
  void setDetached() { detached_ = true; }
  BurnOptions& options() { return options_; }
  time_t startTime() const { return startTime_; }
  time_t sessionTime() const { return sessionTime_; }  // 0 until newSession/openSession
  long long bytesReceived() const { return bytesReceived_; }

  // "%s/%s/%s.%03d": logDir, the login name, the start time, a counter.
  std::string nextChildLogName();
  // The whole current command line (after password masking).
  const char* commandLine() const { return lineStr_; }

  Session* session() const { return session_.get(); }

 protected:
  // ---- hooks of the derived handlers
  virtual void sendFeatureSummary();
  // The upload hooks: start, continue (reads `count` raw bytes and sends the
  // final reply) and end of a file uploaded in pieces.
  virtual void putFileStartHook(const std::string& name, const std::string& localPath);
  virtual void putFileContinueHook(long count);
  virtual void putFileEndHook(int mode, long long time);
  // The jobs; the burn layer implements them ("not supported" here).
  virtual void blankJob(const std::string& line);
  virtual void burnSessionJob();
  virtual void burnCopyJob();
  // Throws for a medium type other than CD-R/CD-RW the server cannot write.
  virtual void checkMediumSupport(const std::string& medium);

  // Reads `count` raw upload bytes; the count of those still owed is kept so
  // that a failed command discards the rest before its ERR line.
  long readRaw(char* data, long size);
  void discardOwedBytes();
  // The client stopped sending in the middle of its raw bytes, or went away.
  void uploadStalled(long result);

  std::vector<std::string> words_;  // the current command's words, decoded
  BurnOptions options_;

 private:
  void dispatch(const std::string& command);
  bool dispatchIdentity(const std::string& command);
  bool dispatchOptions(const std::string& command);
  bool dispatchSessions(const std::string& command);
  bool dispatchFiles(const std::string& command);
  // The current spool store, kept alive for this connection's use of it.
  Store& store();
  std::string exportPath(const std::string& exportName, bool fallBackToDefault) const;
  void sendReply(const char* kind, const char* format, va_list args, bool final);
  // A final reply: only while a command owes one, never while detached.
  void sendFinal(const char* kind, const char* format, va_list args);
  // `mustArrive`: a final reply (or a line sent while no tool runs).
  // `mayHold`: it may wait in the writer for the replies that follow.
  void writeLine(std::string line, bool mustArrive, bool mayHold = false);
  // Sends the final replies held back for pipelined commands.
  void flushHeldReplies();
  void clientGone();
  void maskPassword();
  void saveLineStr();
  void recordProjectLine();
  void closeProject();
  void newSession(bool create);
  void burnSession();
  void listProjects();
  // deleteSession: the login's kept session `name`, unless it is in use.
  void deleteSession(const std::string& name);
  void saveProject();
  void loadProject();
  // homeDir/login name, refused unless the login name is one path component.
  std::string projectDir() const;
  std::string projectPath(const std::string& name) const;
  // Verifies an account (slowed and blocked after failures, LoginThrottle)
  // and logs the connection in with its stored name.
  void login(const std::string& name, const std::string& hash);
  static std::string plainHomeDir();
  // Files, tracks and size in KB of this login's session `name` (zeros when none).
  void sessionCounts(const std::string& name, int& files, int& tracks, int& kbytes) const;
  void setOnly(bool& flag) { flag = true; }
  // The announced byte count of a raw-data command, or -1.
  long long announcedBytes(const std::string& command) const;

  const int clientNumber_;
  const time_t startTime_;
  time_t sessionTime_ = 0;
  const int fd_;  // not owned: the Socket closes it
  std::unique_ptr<CommandInput> inStream_;
  ClientWriter out_;
  bool lineOverlong_ = false;  // the line just read did not fit in lineStr_
  // The current command is one that clients pipeline (mkdir, putFile): its
  // final reply is held back until the client's input runs dry or another
  // command comes, so a run of them is answered in few sends.
  bool holdReply_ = false;
  long long bytesReceived_ = 0;
  long long owedBytes_ = 0;  // announced raw bytes not yet read
  int openCommands_ = 0;
  bool detached_ = false;
  bool commandBuffered_ = false;
  char lineStr_[kLineSize] = {};
  std::string peerName_ = "unknown";
  std::string countedFrom_;  // the address Connections counts this handler for ("" none)
  std::string relayedPeer_;  // empty unless a relay set it
  std::string systemName_ = "unknown", systemVersion_ = "unknown";
  std::string localUserID_ = "unknown", localUserName_ = "unknown";
  std::string loginName_ = "unknown";
  std::string passwordHash_ = "unknown";
  bool showCdrecord_ = false, showMkisofs_ = false;
  int protocol_ = 1;
  std::shared_ptr<Store> storeHold_;  // the store this connection last used
  std::unique_ptr<Session> session_;  // the open session; destroyed first
  std::string temporarySession_;      // id of a session deleted when it is left
  File projectFile_;                  // the project being saved; closed by closeProject
  bool quit_ = false;
  int childLogCounter_ = 0;
};
