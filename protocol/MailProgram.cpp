/*
 * Feeds the text to the mail program, then drains its output and collects its result.
 */
#include "protocol/MailProgram.h"

#include <cerrno>

#include "core/String.h"
#include "os/Process.h"

namespace mailprogram {

Outcome send(const std::string& program, const std::string& subject, const std::string& address,
             const std::string& text) {
  Process mail{String(program)};
  mail.addArgText("-s");
  mail.addArgText(String(subject));
  // The address is never an option, whatever it begins with.
  mail.addArgText("--");
  mail.addArgText(String(address));
  mail.start(nullptr, false);
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = mail.writeInput(text.data() + written, text.size() - written);
    if (n > 0) {
      // A write may take only part of the text; the loop continues from there.
      written += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      mail.waitIO();
    } else {
      // Any other failure stops the writing, but the result is still collected.
      break;
    }
  }
  // End of input tells the program that the text is complete.
  mail.closeInput();
  while (mail.readLine(60)) {
  }
  Outcome outcome;
  outcome.allWritten = written == text.size();
  outcome.result = mail.getResult();
  return outcome;
}

}  // namespace mailprogram
