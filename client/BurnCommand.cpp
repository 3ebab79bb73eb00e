/*
 * Turns the options into one burn. The local checks and the upload plan come first, then the
 * connection, then the session with its options, the files and the burn itself. All of it uses the
 * one Client, whose expectOK throws on ERR, so a refused option ends the run before anything is
 * uploaded or burned. The plan built before connecting is the same one that is checked, warned
 * about and uploaded. With --offline the client leaves once the server has accepted the job;
 * otherwise JobMonitor follows it to the final reply.
 */
#include "client/BurnCommand.h"

#include "client/ArgumentEncoder.h"
#include "client/ClientFailure.h"
#include "client/JobMonitor.h"
#include "client/ProjectCheck.h"
#include "client/Uploader.h"

const char* BurnCommand::description() const {
  return "Writes a data disc from files and directories (a directory gives its\n"
         "contents, as mkisofs does), an audio CD from WAV, MP3 or Ogg Vorbis tracks\n"
         "(--audio, in the given order), or an ISO 9660 or UDF image as it is\n"
         "(--image). Files keep their modes and times. When the server runs on this\n"
         "machine, it links the files instead of receiving copies.\n";
}

namespace {
ClientFailure* usage(const std::string& text) { return new ClientFailure(exitcode::kUsage, text); }

// Counts the bytes of the raw text, before encoding: 32 pass and 33 throw, so a UTF-8 name of
// two-byte letters is full after 16 of them. An empty value passes and later sends no command.
void checkKey(const std::string& option, const std::string& value) {
  if (value.size() > 32) throw usage(option + " is longer than 32 bytes: " + value);
}

// The server decodes these three arguments twice (once as every argument,
// once more as a key), so they are encoded twice.
std::string twice(const std::string& text) {
  return ArgumentEncoder::encode(ArgumentEncoder::encode(text));
}
}  // namespace

int BurnCommand::run(const Options& o) {
  if (o.audio && o.image) throw usage("--audio and --image exclude each other");
  if (o.image && o.args.size() != 1) throw usage("--image takes exactly one image file");
  // No paths are accepted when a session is named: that session is then opened and burned with
  // nothing added to it.
  if (o.args.empty() && o.session.empty()) throw usage("nothing to burn (see lumbrin burn --help)");
  checkKey("--volume-id", o.volumeId);
  checkKey("--write-protection", o.writeProtection);
  checkKey("--accept-key", o.acceptKey);

  // Local problems are found before the server is asked for anything.
  UploadPlan plan;
  if (!o.args.empty()) {
    plan = o.image   ? UploadPlan::forImage(o.args[0])
           : o.audio ? UploadPlan::forAudio(o.args, o.skipUnreadable)
                     : UploadPlan::forData(o.args, o.skipUnreadable);
  }
  bool data = !o.audio && !o.image;

  std::unique_ptr<Client> client = connect(o);
  requireAccess(*client);
  // The features arrived with the greeting, so these checks need the connection, yet they still
  // run before a session is opened or a byte is sent.
  ProjectCheck::options(client->features(), o, plan);
  ProjectCheck::size(client->features(), o, plan);
  auto shown = display();
  for (const std::string& left : plan.skipped())
    shown->line("Left out (--skip-unreadable): " + left);
  if (data && o.joliet) {
    // The image tool cuts longer Joliet names without a word; Windows then
    // shows the cut name (the Rock Ridge name stays whole).
    std::vector<std::string> cut = plan.longJolietNames();
    if (!cut.empty()) {
      std::string named;
      // Five long names give a count of 5, the first three names and then "...".
      for (size_t i = 0; i < cut.size() && i < 3; ++i) named += (i ? ", " : "") + cut[i];
      if (cut.size() > 3) named += ", ...";
      shown->line("Warning: " + std::to_string(cut.size()) +
                  (cut.size() == 1 ? " name is" : " names are") + " longer than the " +
                  std::to_string(UploadPlan::kJolietLength) +
                  " characters of a Joliet name and will be cut on Windows: " + named);
    }
  }

  // The blank is part of the argument, so without a session name the command goes out as a bare
  // "newSession".
  std::string session = o.session.empty() ? "" : " " + ArgumentEncoder::encode(o.session);
  // The -1 lifts the limit on the wait for each line, because queueing for a place may outlast the
  // default of five minutes.
  if (o.args.empty())
    client->expectOK("openSession" + session, "session " + o.session, nullptr, -1);
  else
    client->expectOK(
        "newSession" + session, "cannot open a session",
        [&](const std::string& line) {
          // The prefix is 10 characters long, so "HINT rank 2" shows "2 ahead".
          if (line.rfind("HINT rank ", 0) == 0)
            shown->status("Waiting for a free session place: " + line.substr(10) + " ahead");
        },
        -1);

  // The options apply to the session opened above, so they come after it and before the burn. The
  // second argument of expectOK precedes the server's text in a failure and tells the user which
  // option was refused.
  applyWriteOptions(*client, o);
  if (data && o.joliet) client->expectOK("setJoliet", "--joliet");
  if (data && o.rockRidge) client->expectOK("setRockRidge", "--rock-ridge");
  if (o.hfs) client->expectOK("setHFS", "--hfs");
  if (!o.volumeId.empty()) client->expectOK("setVolumeID " + twice(o.volumeId), "--volume-id");
  if (!o.boot.empty())
    client->expectOK("setBootImage " + ArgumentEncoder::encode(o.boot), "--boot");
  if (o.dao) client->expectOK("setDAO", "--dao");
  if (o.overburn) client->expectOK("setOverburn", "--overburn");
  if (!o.writeProtection.empty())
    client->expectOK("setWriteProtection " + twice(o.writeProtection), "--write-protection");
  if (!o.acceptKey.empty()) client->expectOK("setAcceptKey " + twice(o.acceptKey), "--accept-key");
  // Protocol 4 leaves discs open unless told: a disc is closed unless --multi.
  if (!o.multi) client->expectOK("setCloseCD", "--close");
  if (o.hideContents) client->expectOK("setHideContents", "--hide-contents");
  if (o.rejectEmpty) client->expectOK("setRejectEmptyCD", "--reject-empty");
  if (o.rejectUnprotected) client->expectOK("setRejectUnprotectedCD", "--reject-unprotected");
  if (o.dvdVideo) client->expectOK("setDVDVideo", "--dvd-video");
  if (o.format) client->expectOK("setFormat", "--format");

  if (!plan.entries().empty()) {
    Uploader uploader(*client, *shown, client->connection().linksLocalFiles(), o.verbose);
    uploader.upload(plan);
  }

  if (o.offline) {
    client->expectOK("burnSession --reserveWriterOffline", "burn");
    // The server may already be busy with the job, so quit is sent without waiting for its reply.
    // The exit status kOK then means that the job was accepted, not that a disc was written.
    client->quitNow();
    shown->line("The job was handed to the server, which burns it without this client.");
    shown->line("Follow it on the status page: http://" + client->connection().address().text() +
                "/");
    return exitcode::kOK;
  }

  int copies = o.copies > 0 ? o.copies : 1;
  JobMonitor monitor(*client, *shown, JobMonitor::Job::kBurn, copies, o.verbose);
  Reply reply = monitor.run("burnSession");
  // Ctrl-C and a cancelled job leave run() with a ClientFailure of their own (status 130), so an
  // ERR that arrives here gives status 1.
  if (!reply.ok) throw new ClientFailure(exitcode::kServer, reply.text);
  if (o.laserOff) {
    shown->line(testWriteDone(copies, reply.text));
  } else {
    // The server verifies data and image sessions; say so only for what it did.
    bool verified = o.verify && monitor.verifications() >= copies;
    shown->line(std::string("Done: ") +
                (copies == 1 ? "1 medium" : std::to_string(copies) + " media") +
                (verified ? " written and verified (" : " written (") + reply.text + ")");
  }
  client->quit();
  return exitcode::kOK;
}
