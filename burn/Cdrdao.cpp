/*
 * Runs the configured cdrdao program as a child process and parses each output line before
 * returning it, so after readLine the parser's values describe the line the caller has just
 * received.
 */
#include "burn/Cdrdao.h"

#include "config/Config.h"

String Cdrdao::programFor() {
  Config& config = Config::get();
  return config.active(config.active(setting::simulation) ? setting::cdrdaoSimulationPath
                                                          : setting::cdrdaoPath);
}

Cdrdao::Cdrdao(MediumStatus* status) : Process(programFor()), parser_(status) {}

Cdrdao::Cdrdao(const String& program, MediumStatus* status) : Process(program), parser_(status) {}

const String* Cdrdao::readLine(int timeoutSeconds) {
  const String* line = Process::readLine(timeoutSeconds);
  if (line) parser_.parse(line->str());
  return line;
}
