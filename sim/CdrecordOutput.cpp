/*
 * Formats what the simulated cdrecord prints and supplies the fixed sense data for its failures. A
 * caller takes a Sense from one of the small functions and passes its address to traceCommand(),
 * which reads it during the call and keeps nothing. The functions share no state except the two
 * stdio streams, so the order of the output rests on their flushes.
 */
#include "sim/CdrecordOutput.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

void out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  // Progress and count-down texts end without a newline and would otherwise sit in the buffer, or
  // be lost when a run kills itself.
  std::fflush(stdout);
}

// The newline is added here, so formats are passed without one.
void complain(const char* format, ...) {
  std::fflush(stdout);
  std::fputs("cdrecord: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The texts are string literals, so the pointers in a copied Sense stay valid. This sense and the
// next differ in the qualifier, 0x01 for a closed tray and 0x02 for an open one.
Sense senseNoMediumTrayClosed() {
  return {0x2, 0x3A, 0x01, "Not Ready", "medium not present - tray closed"};
}
Sense senseNoMediumTrayOpen() {
  return {0x2, 0x3A, 0x02, "Not Ready", "medium not present - tray open"};
}
Sense senseBecomingReady() {
  return {0x2, 0x04, 0x01, "Not Ready", "logical unit is in process of becoming ready"};
}
Sense senseWriteError() { return {0x3, 0x0C, 0x00, "Medium Error", "write error"}; }
Sense senseLossOfStreaming() {
  return {0x3, 0x0C, 0x09, "Medium Error", "write error - loss of streaming"};
}
Sense senseLbaOutOfRange() { return {0x5, 0x21, 0x00, "Illegal Request", "lba out of range"}; }
Sense senseIncompatibleFormat() {
  return {0x5, 0x30, 0x05, "Illegal Request", "cannot write medium - incompatible format"};
}

namespace {

void printCdb(const std::vector<int>& cdb) {
  std::fputs("CDB: ", stderr);
  // The mask keeps each value to two hex digits; -1 would print as FF.
  for (int byte : cdb) std::fprintf(stderr, " %02X", byte & 0xFF);
  std::fputc('\n', stderr);
}

}  // namespace

void traceCommand(int verbose, const std::string& name, const std::vector<int>& cdb,
                  const std::string& address, const Sense* sense) {
  std::fflush(stdout);
  int bus = 0, target = 0, lun = 0;
  // Numbers that cannot be parsed keep the zeros set above.
  std::sscanf(address.c_str(), "%d,%d,%d", &bus, &target, &lun);
  if (verbose > 0) {
    std::fprintf(stderr, "Executing '%s' command on Bus %d Target %d, Lun %d timeout 40s\n",
                 name.c_str(), bus, target, lun);
    printCdb(cdb);
  }
  // With a sense and a positive level the command block is printed twice, once in each part.
  if (sense != nullptr) {
    std::fprintf(stderr, "cdrecord: Input/output error. %s: scsi sendcmd: no error\n",
                 name.c_str());
    printCdb(cdb);
    std::fprintf(stderr, "status: 0x2 (CHECK CONDITION)\n");
    // Key, code and qualifier sit at bytes 2, 12 and 13 of the fixed sense format. Loss of
    // streaming gives 03 at byte 2, then 0C 09.
    std::fprintf(stderr, "Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n",
                 sense->key, sense->code, sense->qualifier);
    std::fprintf(stderr, "Sense Key: 0x%X %s, Segment 0\n", sense->key, sense->keyText);
    std::fprintf(stderr, "Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", sense->code,
                 sense->qualifier, sense->codeText);
    std::fprintf(stderr, "Sense flags: Blk 0 (not valid) \n");
  }
  if (verbose > 0) std::fprintf(stderr, "cmd finished after 0.001s timeout 40s\n");
  std::fflush(stderr);
}

}  // namespace sim
