#include "web/Metrics.h"

#include <map>
#include <optional>
#include <vector>

#include "config/Config.h"
#include "job/WriterHealth.h"
#include "web/Status.h"
#include "web/StatusSources.h"

namespace {

// One family: its HELP and TYPE lines, then its samples.
class Family {
 public:
  Family(std::string& out, const char* name, const char* type, const char* help)
      : out_(out), name_(name) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void sample(const std::string& labels, long long value) {
    out_ += name_;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + std::to_string(value) + "\n";
  }

 private:
  std::string& out_;
  std::string name_;
};

std::string writerLabel(size_t index) { return "writer=\"" + std::to_string(index + 1) + "\""; }

}  // namespace

std::string Metrics::label(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

std::string Metrics::text() {
  static const char* const kStates[] = {"free",    "reserved", "blanking",  "creating_image",
                                        "writing", "fixating", "verifying", "reading"};
  StatusSources sources = StatusSources::get();
  std::vector<Writer> writers = Config::get().writers();
  std::vector<WriterHealth::Record> health = WriterHealth::instance().snapshot();
  auto record = [&](size_t i) { return i < health.size() ? health[i] : WriterHealth::Record(); };
  std::string out;
  out.reserve(4096 + writers.size() * 1024);

  Family info(out, "redodorud_writer_info", "gauge", "The writers, with their descriptions.");
  for (size_t i = 0; i < writers.size(); ++i)
    info.sample(writerLabel(i) + ",description=" + label(writers[i].description), 1);

  Family state(out, "redodorud_writer_state", "gauge",
               "1 for the state each writer is in, 0 for the others.");
  for (size_t i = 0; i < writers.size(); ++i) {
    int now = sources.writer ? sources.writer(static_cast<int>(i)).state : 0;
    for (int s = 0; s < 8; ++s)
      state.sample(writerLabel(i) + ",state=\"" + kStates[s] + "\"", s == now ? 1 : 0);
  }
  Family out_(out, "redodorud_writer_out_of_service", "gauge",
              "1 while the writer is out of service after a run of failures.");
  for (size_t i = 0; i < writers.size(); ++i) out_.sample(writerLabel(i), record(i).outOfService);
  Family discs(out, "redodorud_writer_discs_written_total", "counter",
               "Media written successfully, kept across restarts.");
  for (size_t i = 0; i < writers.size(); ++i) discs.sample(writerLabel(i), record(i).discs);
  Family failures(out, "redodorud_writer_failures_total", "counter",
                  "Media that failed, by kind of failure, kept across restarts.");
  for (size_t i = 0; i < writers.size(); ++i)
    for (int k = 0; k < WriterHealth::kKinds; ++k)
      failures.sample(writerLabel(i) + ",kind=\"" +
                          WriterHealth::kindLabel(static_cast<WriterHealth::Kind>(k)) + "\"",
                      record(i).failures[k]);
  Family row(out, "redodorud_writer_consecutive_failures", "gauge",
             "Drive or medium failures since the writer's last good disc.");
  for (size_t i = 0; i < writers.size(); ++i) row.sample(writerLabel(i), record(i).consecutive);
  Family lastError(out, "redodorud_writer_last_error_timestamp_seconds", "gauge",
                   "When the writer's last failure happened (0: never).");
  for (size_t i = 0; i < writers.size(); ++i)
    lastError.sample(writerLabel(i), record(i).lastErrorTime);

  Family jobs(out, "redodorud_jobs_total", "counter",
              "Media written or failed since the start, by job kind and result.");
  std::map<std::string, long long> counted = WriterHealth::instance().jobs();
  for (const char* kind : {"data", "image", "copy"})
    for (const char* result : {"ok", "failed"}) {
      auto found = counted.find(std::string(kind) + " " + result);
      jobs.sample(std::string("kind=\"") + kind + "\",result=\"" + result + "\"",
                  found == counted.end() ? 0 : found->second);
    }

  Status& status = Status::instance();
  Family sessions(out, "redodorud_sessions_written_total", "counter",
                  "Sessions written successfully, before and since this start.");
  sessions.sample("", static_cast<long long>(status.successfulBefore()) + status.successfulSince());
  Family data(out, "redodorud_written_bytes_total", "counter",
              "Data written in successful sessions (counted in whole megabytes).");
  data.sample("", (status.mBytesBefore() + status.mBytesSince()) * 1024 * 1024);

  std::optional<StatusSources::StoreCounters> store;
  if (sources.store) store = sources.store();
  if (store) {
    long long used = store->sizeInKBytes * 1024, limit = store->maxSizeInKBytes * 1024;
    Family spoolUsed(out, "redodorud_spool_used_bytes", "gauge",
                     "Bytes the spooled projects take.");
    spoolUsed.sample("", used);
    Family spoolFree(out, "redodorud_spool_free_bytes", "gauge",
                     "Bytes left for projects under the spool's limit.");
    spoolFree.sample("", limit > used ? limit - used : 0);
    Family projects(out, "redodorud_spool_projects", "gauge", "Projects in the spool directory.");
    projects.sample("", store->sessionsTotal);
  }
  Family connections(out, "redodorud_connections", "gauge", "Connections open now, by kind.");
  connections.sample("kind=\"protocol\"", sources.connectionCount ? sources.connectionCount() : 0);
  return out;
}
