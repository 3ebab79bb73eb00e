#include "web/Metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "config/Writer.h"
#include "job/WriterHealth.h"
#include "web/StatusSources.h"
#include "web/WebTestFixture.h"

namespace {

class MetricsTest : public WebFixture {};

TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(Metrics::label("ACME 52x"), "\"ACME 52x\"");
  EXPECT_EQ(Metrics::label("a\\b\"c\nd"), "\"a\\\\b\\\"c\\nd\"");
}

// Every line is a HELP or TYPE line or a sample of the family declared
// last; the figures follow the writers' health and the sources.
TEST_F(MetricsTest, FiguresPerWriterInTheExpositionFormat) {
  configure();
  std::filesystem::create_directories(dir_ + "/log");
  std::vector<Writer> writers(2);
  writers[0].description = "ACME \"Quote\" Burner";
  writers[1].description = "Other";
  Config::get().setWriters(writers, false, 8);
  StatusSources sources;
  sources.writer = [](int index) {
    StatusSources::WriterState s;
    if (index == 1) s.state = 4;
    return s;
  };
  sources.connectionCount = [] { return 3; };
  sources.store = [] { return std::optional<StatusSources::StoreCounters>({1, 2, 1024, 4096}); };
  StatusSources::install(sources);
  WriterHealth& health = WriterHealth::instance();
  health.record(0, "S", true, "OK", 5, 2);
  health.record(0, "S", false, "write error", 6, 2);
  health.record(0, "I", false, "cdrecord was killed by signal 9", 7, 2);

  std::string text = Metrics::text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::regex sample(R"(([a-z_]+)(\{[a-z_]+="([^"\\]|\\.)*"(,[a-z_]+="([^"\\]|\\.)*")*\})? -?\d+)");
  std::string family;
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      family = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
    EXPECT_EQ(m[1].str(), family) << line;
    lines.insert(line);
  }
  for (const char* expected : {
           R"(redodorud_writer_info{writer="1",description="ACME \"Quote\" Burner"} 1)",
           R"(redodorud_writer_state{writer="2",state="writing"} 1)",
           R"(redodorud_writer_state{writer="2",state="free"} 0)",
           R"(redodorud_writer_out_of_service{writer="1"} 1)",
           R"(redodorud_writer_out_of_service{writer="2"} 0)",
           R"(redodorud_writer_discs_written_total{writer="1"} 1)",
           R"(redodorud_writer_failures_total{writer="1",kind="medium"} 1)",
           R"(redodorud_writer_failures_total{writer="1",kind="tool_died"} 1)",
           R"(redodorud_writer_consecutive_failures{writer="1"} 2)",
           R"(redodorud_writer_last_error_timestamp_seconds{writer="1"} 7)",
           R"(redodorud_jobs_total{kind="data",result="ok"} 1)",
           R"(redodorud_jobs_total{kind="image",result="failed"} 1)",
           R"(redodorud_spool_used_bytes 1048576)",
           R"(redodorud_spool_free_bytes 3145728)",
           R"(redodorud_connections{kind="protocol"} 3)",
       })
    EXPECT_EQ(lines.count(expected), 1u) << expected << "\n" << text;
}

}  // namespace
