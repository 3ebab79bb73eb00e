// Black-box test of the writers' health: a simulated writer that fails disc
// after disc leaves service by itself, the jobs go to the other writer, the
// figures show on /status.json and /metrics (read with the Prometheus
// project's own text parser), the operator returns the writer on the
// editor's writers page, and the figures and the state survive a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string talk(int port, const std::string& request) {
  int fd = DaemonHarness::connectLoopback(port);
  if (fd < 0) return "connect failed";
  ssize_t written = ::write(fd, request.data(), request.size());
  (void)written;
  std::string answer;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) answer.append(chunk, n);
  ::close(fd);
  return answer;
}

std::string body(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

std::string get(int port, const std::string& uri) {
  return talk(port, "GET " + uri + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.set("ejectOnReservation", "off");
    daemon_.set("ejectOnDone", "off");
    daemon_.set("verify", "off");
    // A second CD writer beside the harness's first.
    daemon_.simdrive(
        "add 1 --address 1,0,0 --vendor HL-DT-ST --model DVD+-RW_GSA-H10N --media "
        "CD-R,CD-RW --speeds CD-R:16");
    fs::copy((fs::path(__FILE__).parent_path().parent_path() / "www").string(),
             daemon_.path("http"),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  // One data session with one file, burnt; the final reply.
  std::string burn(const std::string& name) {
    ProtocolClient client(daemon_.port());
    EXPECT_EQ(client.greeting().final, "OK connected") << daemon_.log();
    EXPECT_EQ(client.command("setProtocol 4").final, "OK ");
    EXPECT_EQ(client.command("newSession").final, "OK ");
    client.command("setRockRidge");
    std::string data = name + "\n";
    client.sendRaw("putFile " + name + " " + std::to_string(data.size()) + " 644 1300000000\n" +
                   data);
    EXPECT_EQ(client.readReply().final, "OK file stored");
    client.sendRaw("burnSession\n");
    for (;;) {
      std::string line = client.readLine(120000);
      if (line.empty() || line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) return line;
    }
  }

  std::string disc(int drive) {
    return daemon_.path("drives/" + std::to_string(drive) + "/disc.img");
  }

  // /metrics parsed by prometheus_client's text parser: "name{labels} value"
  // per sample (labels sorted by the parser's dict order of appearance), or
  // "parse failed" with the parser's complaint.
  std::map<std::string, double> metrics() {
    std::string answer = get(daemon_.port(), "/metrics");
    EXPECT_TRUE(has(answer, "HTTP/1.0 200")) << answer;
    EXPECT_TRUE(has(answer, "Content-Type: text/plain; version=0.0.4")) << answer;
    std::string file = daemon_.path("metrics.txt");
    DaemonHarness::writeFile(file, body(answer));
    std::string script = daemon_.path("parse.py");
    DaemonHarness::writeFile(
        script,
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families as parse\n"
        "for f in parse(open(sys.argv[1]).read()):\n"
        "  for s in f.samples:\n"
        "    labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
        "    print(s.name + '{' + labels + '} ' + repr(float(s.value)))\n");
    std::string command = "/usr/bin/python3 " + script + " " + file + " 2>&1";
    std::map<std::string, double> samples;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return samples;
    char line[1024];
    std::string all;
    while (fgets(line, sizeof line, pipe)) {
      all += line;
      std::string text = line;
      size_t space = text.rfind(' ');
      if (space == std::string::npos || text.find('{') == std::string::npos) continue;
      samples[text.substr(0, space)] = std::atof(text.c_str() + space + 1);
    }
    EXPECT_EQ(pclose(pipe), 0) << all;
    return samples;
  }

  // Waits until no client-protocol connection is open (the last job's
  // handler has ended), as the status page counts them.
  void waitForIdle() {
    for (int i = 0; i < 200; ++i) {
      if (has(body(get(daemon_.port(), "/status.json")), "\"connections\":{\"now\":0,")) return;
      daemon_.waitForLog("no such line", 50);
    }
    ADD_FAILURE() << "a connection stayed open";
  }

  std::string returnToService(const std::string& writer) {
    waitForIdle();
    std::string password = DaemonHarness::readFile(daemon_.path("etc/password"));
    std::string form = "returnToService=" + writer + "&password=" + password;
    return talk(daemon_.port(),
                "POST /config/writers.html HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                "Content-Length: " +
                    std::to_string(form.size()) + "\r\n\r\n" + form);
  }

  DaemonHarness daemon_;
};

TEST_F(HealthTest, AFailingWriterLeavesServiceUntilTheOperatorReturnsIt) {
  daemon_.start();
  // Both writers free: a job takes the first. Three medium errors in a row.
  for (int i = 0; i < 3; ++i) {
    daemon_.simdrive("clear 0");
    daemon_.simdrive("insert 0 CD-R");
    daemon_.simdrive("fault 0 medium-error 1");
    std::string reply = burn("f" + std::to_string(i) + ".txt");
    EXPECT_EQ(reply.rfind("ERR ", 0), 0u) << reply << daemon_.log();
  }
  std::string status = body(get(daemon_.port(), "/status.json"));
  EXPECT_TRUE(has(status, "\"number\":1,") && has(status, "\"state\":\"out of service\""))
      << status;
  EXPECT_TRUE(has(status, "\"outOfServiceReason\":\"3 failures in a row, the last a medium error"))
      << status;
  EXPECT_TRUE(has(status, "\"failures\":{\"medium error\":3,")) << status;

  std::map<std::string, double> m = metrics();
  EXPECT_EQ(m["redodorud_writer_out_of_service{writer=1}"], 1) << daemon_.log();
  EXPECT_EQ(m["redodorud_writer_out_of_service{writer=2}"], 0);
  EXPECT_EQ(m["redodorud_writer_failures_total{kind=medium,writer=1}"], 3);
  EXPECT_EQ(m["redodorud_writer_consecutive_failures{writer=1}"], 3);
  EXPECT_EQ(m["redodorud_jobs_total{kind=data,result=failed}"], 3);
  EXPECT_EQ(m["redodorud_writer_state{state=free,writer=1}"], 1);

  // The next job is written on the other writer, though the first has a
  // blank medium in it.
  daemon_.simdrive("clear 0");
  daemon_.simdrive("insert 0 CD-R");
  daemon_.simdrive("insert 1 CD-R");
  EXPECT_EQ(burn("second.txt"), "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(iso::file(disc(1), "/second.txt"), "second.txt\n");
  EXPECT_FALSE(fs::exists(disc(0)) && fs::file_size(disc(0)) > 0) << "writer 1 was not used";

  // A wrong number saves nothing; the right one returns the writer.
  std::string refused = returnToService("7");
  EXPECT_TRUE(has(refused, "no such writer"))
      << refused.substr(refused.find("<body")) << daemon_.log();
  EXPECT_TRUE(has(body(get(daemon_.port(), "/status.json")), "\"state\":\"out of service\""));
  std::string saved = returnToService("1");
  EXPECT_TRUE(has(saved, "Saved")) << saved.substr(0, 300);
  status = body(get(daemon_.port(), "/status.json"));
  EXPECT_FALSE(has(status, "out of service")) << status;

  // Writer 1 takes the next job again (both free: the first in order).
  daemon_.simdrive("clear 1");
  daemon_.simdrive("insert 1 CD-R");
  EXPECT_EQ(burn("third.txt"), "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(iso::file(disc(0), "/third.txt"), "third.txt\n");

  // The figures survive a restart.
  daemon_.stop();
  daemon_.start();
  m = metrics();
  EXPECT_EQ(m["redodorud_writer_failures_total{kind=medium,writer=1}"], 3);
  EXPECT_EQ(m["redodorud_writer_discs_written_total{writer=1}"], 1);
  EXPECT_EQ(m["redodorud_writer_discs_written_total{writer=2}"], 1);
  EXPECT_EQ(m["redodorud_writer_consecutive_failures{writer=1}"], 0);
  EXPECT_EQ(m["redodorud_writer_out_of_service{writer=1}"], 0);
}

// The operators are mailed once when a writer goes out of service, not
// again for the same cause within the hour; the state itself survives a
// restart, and a job that only that writer could take is refused with the
// reason.
TEST_F(HealthTest, OneAlertAndTheStateSurvivesARestart) {
  daemon_.set("maxFailuresInARow", "1");
  daemon_.set("eMailOnError", "operator@example.org");
  // A mail program that keeps every mail's arguments.
  std::string bin = daemon_.path("bin");
  fs::create_directories(bin);
  DaemonHarness::writeFile(bin + "/mail", "#!/bin/sh\necho \"$@\" >> " + daemon_.path("mails") +
                                              "\ncat >> " + daemon_.path("mail.body") + "\n");
  fs::permissions(bin + "/mail", fs::perms(0755));
  daemon_.setEnv("PATH", bin + ":" + getenv("PATH"));
  daemon_.start();
  auto alerts = [&] {
    int n = 0;
    std::istringstream in(DaemonHarness::readFile(daemon_.path("mails")));
    for (std::string line; std::getline(in, line);)
      if (line == "-s CD-Writer-Out-Of-Service -- operator@example.org") ++n;
    return n;
  };
  for (int i = 0; i < 2; ++i) {
    daemon_.simdrive("clear 0");
    daemon_.simdrive("insert 0 CD-R");
    daemon_.simdrive("fault 0 medium-error 1");
    EXPECT_EQ(burn("a.txt").rfind("ERR ", 0), 0u);
    EXPECT_EQ(alerts(), 1) << DaemonHarness::readFile(daemon_.path("mails")) << daemon_.log();
    if (i == 0) {
      EXPECT_TRUE(has(DaemonHarness::readFile(daemon_.path("mail.body")), "Writer 1 ("));
      std::string saved = returnToService("1");
      EXPECT_TRUE(has(saved, "Saved")) << saved.substr(saved.find("<body"));
    }
  }
  daemon_.stop();
  daemon_.start();
  EXPECT_TRUE(has(body(get(daemon_.port(), "/status.json")), "\"state\":\"out of service\""));
  // Writer 2 goes away: only writer 1 could take a CD job now.
  daemon_.stop();
  fs::remove_all(daemon_.path("drives/1"));
  daemon_.start();
  std::string reply = burn("b.txt");
  EXPECT_EQ(reply.rfind("ERR No ", 0), 0u) << reply;
  EXPECT_TRUE(has(reply, " writer available: writer 1 is out of service (1 failures in a row"))
      << reply;
}

}  // namespace
