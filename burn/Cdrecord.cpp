/*
 * Runs cdrecord for one writer and passes its output through a parser. Both constructors add the
 * dev= argument first; readLine then hands each line to the parser, whose verdict decides whether
 * the caller gets the line or an exception.
 */
#include "burn/Cdrecord.h"

#include "config/Config.h"
#include "core/Exception.h"

String Cdrecord::programFor() {
  Config& config = Config::get();
  return config.active(config.active(setting::simulation) ? setting::cdrecordSimulationPath
                                                          : setting::cdrecordPath);
}

std::string Cdrecord::deviceOf(int writer) {
  std::vector<Writer> writers = Config::get().writers();
  if (writer < 0 || writer >= static_cast<int>(writers.size()))
    throw new Exception("Cdrecord: no writer %d", writer);
  return writers[writer].id;
}

// programFor is static because it runs before the Process base exists. The writer number is
// checked in the body, so a bad one throws after the base was built.
Cdrecord::Cdrecord(int writer, MediumStatus* status) : Process(programFor()), parser_(status) {
  addArgText(String(STR + "dev=" + deviceOf(writer)));
}

Cdrecord::Cdrecord(const String& program, const std::string& deviceId, MediumStatus* status)
    : Process(program), parser_(status) {
  addArgText(String(STR + "dev=" + deviceId));
}

const String* Cdrecord::readLine(int timeoutSeconds) {
  const String* line = Process::readLine(timeoutSeconds);
  // Without a line the parser is not called and keeps its state.
  if (!line) return nullptr;
  CdrecordParser::Verdict verdict = parser_.parse(line->str());
  switch (verdict.kind) {
    case CdrecordParser::Verdict::kContinue:
      break;
    case CdrecordParser::Verdict::kTerminateFail:
      terminate();
      throw plainException(verdict.message);
    case CdrecordParser::Verdict::kFail:
      throw plainException(verdict.message);
  }
  return line;
}
