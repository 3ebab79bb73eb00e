#include "web/ConfigEditor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/TestLog.h"
#include "protocol/Connections.h"
#include "protocol/LoginThrottle.h"
#include "web/WebTestFixture.h"

namespace {

class ConfigEditorTest : public WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    configure("# the administrator's comment\nmaxOpenConnections = 10\n");
    Config::get().writePassword("secret");
    before_ = read(dir_ + "/config");
  }
  // The message of `handleForm(form)`'s exception; "" when it returned.
  std::string submit(const std::string& form) {
    return thrownMessage([&] { ConfigEditor::handleForm(String(form)); });
  }
  std::string message(const char* name) {
    Config& config = Config::get();
    return config.itemCopy(config.findItem(name)).message().str();
  }
  std::string configText() { return read(dir_ + "/config"); }
  std::string passwordText() { return read(dir_ + "/password"); }
  std::string before_;
};

// Every refusal leaves the configuration file, the file values and the
// reload state as they were, whatever came before the bad pair.
TEST_F(ConfigEditorTest, ABadSubmissionSavesNothing) {
  struct Case {
    const char* form;
    const char* error;
    const char* passwordMessage;  // the verdict beside the password field
  } cases[] = {
      {"anonymousUse=off\npassword=wrong", "Invalid password",
       "<font color=\"#FF0000\">Invalid password</font>"},
      {"anonymousUse=off\npassword=secre", "Invalid password",
       "<font color=\"#FF0000\">Invalid password</font>"},
      {"anonymousUse=off\npassword=secrets", "Invalid password",
       "<font color=\"#FF0000\">Invalid password</font>"},
      {"anonymousUse=off", "Invalid password", "<font color=\"#FF0000\">Invalid password</font>"},
      {"password=secret\nanonymousUse=off\nnosuch=1", "nosuch does not exist",
       "<font color=\"#FF0000\"><i18n>Not saved</i18n>: nosuch does not exist</font>"},
      {"password=secret\nanonymousUse=yes", "invalid boolean",
       "<font color=\"#FF0000\"><i18n>Not saved</i18n>: invalid boolean</font>"},
      {"password=secret\nmaxOpenConnections=1O", "invalid integer <1O>",
       "<font color=\"#FF0000\"><i18n>Not saved</i18n>: <i18n>invalid integer</i18n> "
       "&lt;1O&gt;</font>"},
      // Past 32 bits the file's integer rule would wrap around to 1.
      {"password=secret\nmaxOpenConnections=4294967297", "invalid integer <4294967297>",
       "<font color=\"#FF0000\"><i18n>Not saved</i18n>: <i18n>invalid integer</i18n> "
       "&lt;4294967297&gt;</font>"},
      {"password=secret\nmaxOpenConnections=-2147483649", "invalid integer <-2147483649>",
       "<font color=\"#FF0000\"><i18n>Not saved</i18n>: <i18n>invalid integer</i18n> "
       "&lt;-2147483649&gt;</font>"},
      {"password=secret\ndebug=a\rb", "control character in value",
       "<font color=\"#FF0000\"><i18n>Not saved</i18n>: control character in value</font>"},
      {"password=secret\nnewPassword=abc\nnewPassword2=abd", "Do not match",
       "<font color=\"#FF0000\">Do not match</font>"},
      {"password=secret\nnewPassword=abc", "Do not match",
       "<font color=\"#FF0000\">Do not match</font>"},
      {"password=wrong\nnewPassword=abc\nnewPassword2=abc", "Invalid password",
       "<font color=\"#FF0000\">Invalid password</font>"},
      // The password file ends at the first control character: "a" would be
      // the password, not what was typed.
      {"password=secret\nnewPassword=a\tb\nnewPassword2=a\tb", "Invalid new password",
       "<font color=\"#FF0000\"><i18n>Not saved</i18n>: <i18n>New password with a control "
       "character</i18n></font>"},
  };
  for (const Case& c : cases) {
    Config& config = Config::get();
    EXPECT_EQ(submit(c.form), c.error) << c.form;
    EXPECT_EQ(message("password"), c.passwordMessage) << c.form;
    EXPECT_EQ(configText(), before_) << c.form;
    EXPECT_EQ(passwordText(), "secret") << c.form;
    EXPECT_EQ(config.reloadState().state, 0) << c.form;
    ConfigItem anonymous = config.itemCopy(config.findItem("anonymousUse"));
    EXPECT_EQ(std::unique_ptr<String>(anonymous.fileValue().toString())->str(), "true") << c.form;
    config.resetEditorValues();
  }
}

TEST_F(ConfigEditorTest, RefusedValueIsMarkedAndShownAsTyped) {
  EXPECT_EQ(submit("password=secret\nlogLevel=3\nmaxOpenConnections=<b>"), "invalid integer <<b>>");
  // The fixed words are a message key (a German page translates them).
  EXPECT_EQ(message("maxOpenConnections"),
            "<font color=\"#FF0000\"><i18n>invalid integer</i18n> &lt;&lt;b&gt;&gt;</font>");
  // The good value before it stays in the editor value for the page.
  EXPECT_EQ(Config::get().getEditorText("logLevel"), "3");
  EXPECT_EQ(message("logLevel"), "");
}

// A path item names a program that the next reload would run as the
// server's user: one that someone other than root can change is refused
// before the file is written, with the reason beside the item.
TEST_F(ConfigEditorTest, AProgramThatAnotherUserCanChangeIsNotSaved) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  std::string own = dir_ + "/nobody";
  std::filesystem::create_directories(own);
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  std::string planted = own + "/sox";
  std::ofstream(planted) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(planted.c_str(), 0755), 0);
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  // Root's own program, but straight in /tmp, where anyone adds names.
  char inTmp[] = "/tmp/redodorud-editor-tool-XXXXXX";
  int fd = mkstemp(inTmp);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chmod(inTmp, 0755), 0);
  struct Case {
    std::string form, error, item;
  } cases[] = {
      {"password=secret\nlogLevel=3\nsoxPath=" + planted,
       "Cannot trust " + planted + ": " + own + " belongs to user nobody", "soxPath"},
      {"password=secret\ncdrecordSimulationPath=" + own + "/missing\nlogLevel=3",
       "Cannot trust " + own + "/missing: " + own + " belongs to user nobody",
       "cdrecordSimulationPath"},
      {"password=secret\nverifySimulationPath=" + std::string(inTmp),
       "Cannot trust " + std::string(inTmp) + ": /tmp is writable by others",
       "verifySimulationPath"},
      // A new password is not taken either.
      {"password=secret\nnewPassword=abc\nnewPassword2=abc\nmpg123Path=" + planted,
       "Cannot trust " + planted + ": " + own + " belongs to user nobody", "mpg123Path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(submit(c.form), c.error) << c.form;
    EXPECT_EQ(message(c.item.c_str()), "<font color=\"#FF0000\">" + c.error + "</font>") << c.form;
    EXPECT_EQ(configText(), before_) << c.form;
    EXPECT_EQ(passwordText(), "secret") << c.form;
    EXPECT_EQ(Config::get().reloadState().state, 0) << c.form;
    Config::get().resetEditorValues();
  }
  unlink(inTmp);
  // Without the password nothing is looked at.
  EXPECT_EQ(submit("password=wrong\nsoxPath=" + planted), "Invalid password");
  EXPECT_EQ(message("soxPath"), "");
  Config::get().resetEditorValues();

  // Root's program in root's directories is saved.
  EXPECT_EQ(submit("password=secret\nsoxPath=/bin/true"), "");
  EXPECT_TRUE(has(configText(), "\nsoxPath=/bin/true\n")) << configText();
  // A page that leaves a path as the file has it saves the rest: the
  // installation checks report that path.
  configure("soxPath=" + planted + "\n");
  Config::get().writePassword("secret");
  EXPECT_EQ(submit("password=secret\nsoxPath=" + planted + "\nlogLevel=3"), "");
  EXPECT_TRUE(has(configText(), "\nlogLevel=3\n")) << configText();
}

// The file reader takes at most 1023 characters as one line and the rest as
// a line of its own: a longer setting would add a line with a key of the
// submitter's choosing.
TEST_F(ConfigEditorTest, TextValueStaysOneLineOfTheFile) {
  std::string longest = "debug=" + std::string(1017, 'x');  // 1023 characters
  EXPECT_EQ(submit("password=secret\n" + longest + "y"),
            "value too long for one line of the configuration file (1023 characters)");
  EXPECT_EQ(configText(), before_);
  Config::get().resetEditorValues();
  EXPECT_EQ(submit("password=secret\n" + longest), "");
  EXPECT_TRUE(has(configText(), "\n" + longest + "\n"));
  Config::get().reload();
  EXPECT_EQ(Config::get().cachedDebug(), std::string(1017, 'x'));
  EXPECT_EQ(Config::get().reloadState().state, 0) << Config::get().reloadState().status;
}

TEST_F(ConfigEditorTest, RightPasswordSavesInPlaceAndMakesTheReloadPending) {
  // An unticked box posts off only; a ticked one off and then on.
  EXPECT_EQ(submit("anonymousUse=off\nburnProof=off\nburnProof=on\n"
                   " maxOpenConnections = 7\ncdrdaoArgs=--a  b=c \nPASSWORD=secret"),
            "");
  std::string text = configText();
  EXPECT_EQ(text.rfind("httpDir=", 0), 0u);
  EXPECT_TRUE(has(text, "# the administrator's comment\nmaxOpenConnections=7\n")) << text;
  EXPECT_TRUE(has(text, "\nanonymousUse=off\n")) << text;
  EXPECT_TRUE(has(text, "\nburnProof=on\n")) << text;
  EXPECT_TRUE(has(text, "\ncdrdaoArgs=--a  b=c \n")) << text;  // a text value unchanged
  EXPECT_FALSE(has(text, "secret"));
  EXPECT_FALSE(has(text, "password"));
  Config& config = Config::get();
  Config::ReloadState state = config.reloadState();
  EXPECT_EQ(state.state, 95);
  EXPECT_EQ(state.status, "Reload config pending");
  EXPECT_EQ(state.hint, "Close all connections to REDodorud!");
  // The active values wait for the reload.
  EXPECT_TRUE(config.getActiveBoolean("anonymousUse"));
  config.reload();
  EXPECT_FALSE(config.getActiveBoolean("anonymousUse"));
  EXPECT_EQ(config.getActiveInt("maxOpenConnections"), 7);
  EXPECT_EQ(config.reloadState().state, 0);
}

// Two posts in a row (two browsers, or an outsider beside the
// administrator): the refused one's values are still the editor values until
// its answer page is built, and a right password after it must save only its
// own.
TEST_F(ConfigEditorTest, ARefusedSubmissionLeavesNothingForTheNextOne) {
  EXPECT_EQ(submit("anonymousUse=off\ncdrdaoArgs=--evil\npassword=wrong"), "Invalid password");
  EXPECT_EQ(submit("maxOpenConnections=7\npassword=secret"), "");
  std::string text = configText();
  EXPECT_TRUE(has(text, "maxOpenConnections=7\n")) << text;
  EXPECT_FALSE(has(text, "anonymousUse=off")) << text;
  EXPECT_FALSE(has(text, "--evil")) << text;
  Config& config = Config::get();
  ConfigItem anonymous = config.itemCopy(config.findItem("anonymousUse"));
  EXPECT_EQ(std::unique_ptr<String>(anonymous.fileValue().toString())->str(), "true");
}

// Password guessing through the editor: each wrong password owes the pause
// before its answer, the tenth within the window blocks that address (then
// even the right password is "Invalid password", at once, and the page says
// no more than that), other addresses are not held up, and refusals for
// other reasons are no guesses.
TEST_F(ConfigEditorTest, WrongPasswordsAreThrottledPerAddress) {
  LoginThrottle throttle(std::chrono::milliseconds(250), std::chrono::seconds(60));
  auto from = [&](const char* peer, const std::string& form) {
    return thrownMessage([&] { ConfigEditor::handleForm(String(form), String(peer), throttle); });
  };
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(from("10.0.0.9", "password=secret\nanonymousUse=maybe"), "invalid boolean");
  EXPECT_EQ(ConfigEditor::takePause().count(), 0);
  for (int i = 1; i <= LoginThrottle::kMaxFailures; ++i) {
    EXPECT_EQ(from("10.0.0.2", "anonymousUse=off\npassword=guess" + std::to_string(i)),
              "Invalid password");
    EXPECT_EQ(ConfigEditor::takePause().count(), 250) << i;
    EXPECT_EQ(ConfigEditor::takePause().count(), 0) << "owed once";
  }
  EXPECT_EQ(from("10.0.0.2", "anonymousUse=off\npassword=secret"), "Invalid password");
  EXPECT_EQ(message("password"), ConfigEditor::kInvalidPassword);
  EXPECT_EQ(ConfigEditor::takePause().count(), 0) << "a blocked address is answered at once";
  EXPECT_EQ(configText(), before_);
  EXPECT_EQ(Config::get().reloadState().state, 0);

  // The administrator at another address saves as ever, and so does the
  // address whose refusals were no guesses.
  EXPECT_EQ(from("10.0.0.3", "maxOpenConnections=7\npassword=secret"), "");
  EXPECT_EQ(ConfigEditor::takePause().count(), 0);
  EXPECT_TRUE(has(configText(), "maxOpenConnections=7\n")) << configText();
  EXPECT_EQ(from("10.0.0.9", "maxOpenConnections=8\npassword=secret"), "");
  EXPECT_TRUE(has(configText(), "maxOpenConnections=8\n")) << configText();
}

TEST_F(ConfigEditorTest, PasswordChange) {
  // Empty new-password fields keep the password.
  EXPECT_EQ(submit("password=secret\nnewPassword=\nnewPassword2="), "");
  EXPECT_EQ(passwordText(), "secret");

  EXPECT_EQ(submit("password=secret\nnewPassword=Neu es#1\nnewPassword2=Neu es#1"), "");
  EXPECT_EQ(passwordText(), "Neu es#1");  // no line feed
  struct stat info;
  ASSERT_EQ(stat((dir_ + "/password").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(has(configText(), "Neu es#1"));
  Config::get().resetEditorValues();

  EXPECT_EQ(submit("password=secret"), "Invalid password");
  Config::get().resetEditorValues();
  EXPECT_EQ(submit("password=Neu es#1\nlogLevel=2"), "");
  EXPECT_TRUE(has(configText(), "\nlogLevel=2\n"));
}

TEST_F(ConfigEditorTest, NoPasswordSetMatchesNothing) {
  write("password", "");
  EXPECT_EQ(submit("password=\nanonymousUse=off"), "Invalid password");
  std::filesystem::remove(dir_ + "/password");
  EXPECT_EQ(submit("anonymousUse=off"), "Invalid password");
  EXPECT_EQ(configText(), before_);
}

TEST_F(ConfigEditorTest, VerdictAfterTheReloadWasOffered) {
  Config& config = Config::get();
  ConfigEditor::afterSave();
  EXPECT_EQ(message("password"),
            "<font color=\"#008000\"><i18n>Saved</i18n>.</font> <i18n>Saved and in force</i18n>");
  config.setPending();
  ConfigEditor::afterSave();
  EXPECT_TRUE(has(message("password"), "<i18n>Saved and pending</i18n>"));
}

// A reload that the last client's leaving starts may run while a submission
// is handled; it reloads the editor and file values from the old file. A
// submission that was answered as saved must be in the file all the same.
TEST_F(ConfigEditorTest, ReloadsMeanwhileLoseNoSubmission) {
  Connections::setReloadAction([] { Config::get().reload(); });
  // A few reloads start with every submission, as it starts.
  std::atomic<int> round{0};
  std::atomic<bool> done{false};
  std::thread reloads([&] {
    int seen = 0;
    while (!done) {
      if (round.load() == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = round.load();
      for (int i = 0; i < 5; ++i) Connections::reloadIfIdle();
    }
  });
  int lost = 0;
  for (int n = 1; n <= 300; ++n) {
    std::string value = std::to_string(1000 + n);
    ++round;
    if (submit("password=secret\nmaxOpenConnections=" + value) == "" &&
        !has(configText(), "\nmaxOpenConnections=" + value + "\n"))
      ++lost;
  }
  done = true;
  reloads.join();
  Connections::setReloadAction(nullptr);
  EXPECT_EQ(lost, 0);
}

TEST(ConfigEditorPairs, SplitAsTheFormHandlerReadsThem) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {"a=1\nb=x y", {{"a", "1"}, {"b", "x y"}}},
      {"\n\n  a  =  1 \n", {{"a", "  1 "}}},
      {"a=\nb", {{"a", ""}}},                  // a name without "=" is ignored
      {"lonely word=1", {{"word", "1"}}},      // scanning goes on after it
      {"=x\na==b", {{"", "x"}, {"a", "=b"}}},  // the value runs to the line end
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<ConfigEditor::Pair> pairs = ConfigEditor::splitPairs(c.text);
    ASSERT_EQ(pairs.size(), c.pairs.size()) << c.text;
    for (size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].name, c.pairs[i].first) << c.text;
      EXPECT_EQ(pairs[i].value, c.pairs[i].second) << c.text;
    }
  }
}

TEST(ConfigEditorPasswords, SamePassword) {
  EXPECT_TRUE(ConfigEditor::samePassword("ABCDEFGH", "ABCDEFGH"));
  EXPECT_TRUE(ConfigEditor::samePassword("", ""));
  for (const char* other : {"ABCDEFG", "ABCDEFGHI", "XBCDEFGH", "ABCDEFGX", "abcdefgh", ""})
    EXPECT_FALSE(ConfigEditor::samePassword(other, "ABCDEFGH")) << other;
  // A shorter text that is a prefix padded with the bytes the loop uses.
  EXPECT_FALSE(ConfigEditor::samePassword(std::string("AB\0", 3), "AB"));
}

}  // namespace
