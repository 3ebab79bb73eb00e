#include "protocol/MailProgram.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/TempDir.h"

namespace {

// The system's mail program (bsd-mailx) with its delivery program replaced
// through MAILRC by a script that records what it is given, so nothing
// leaves the machine or even reaches the local mail system.
TEST(MailProgramTest, BsdMailxTakesEveryAddressAsARecipient) {
  if (access("/usr/bin/bsd-mailx", X_OK) != 0) GTEST_SKIP() << "no bsd-mailx";
  TempDir dir("redodorud-mail");
  std::string delivery = dir.write("deliver", "#!/bin/sh\ncat > " + dir.file("delivered") + "\n");
  ASSERT_EQ(chmod(delivery.c_str(), 0755), 0);
  std::string rc = dir.write("mailrc", "set sendmail=" + delivery + "\n");
  const char* before = getenv("MAILRC");
  std::string saved = before ? before : "";
  setenv("MAILRC", rc.c_str(), 1);
  // Without "--" before it, bsd-mailx reads "-v" as its verbose option,
  // finds no recipient and sends nothing.
  mailprogram::Outcome outcome = mailprogram::send("/usr/bin/bsd-mailx", "CD-Writer-Error", "-v",
                                                   "20261221 22:59:00 alice S failed\n");
  if (before)
    setenv("MAILRC", saved.c_str(), 1);
  else
    unsetenv("MAILRC");
  EXPECT_TRUE(outcome.allWritten);
  EXPECT_EQ(outcome.result, 0);
  std::string delivered = TempDir::read(dir.file("delivered"));
  EXPECT_NE(delivered.find("To: -v\n"), std::string::npos) << delivered;
  EXPECT_NE(delivered.find("Subject: CD-Writer-Error\n"), std::string::npos) << delivered;
  EXPECT_NE(delivered.find("\n20261221 22:59:00 alice S failed\n"), std::string::npos) << delivered;
}

}  // namespace
