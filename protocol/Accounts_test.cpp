/*
 * Runs the account operations against a real file in a temporary directory, with a recording
 * function in place of the mail program. Each fixture test starts from a file holding one comment
 * and one line that is no account, so a rewrite that loses foreign lines would show. Results are
 * checked through the interface and in the raw text of the file, and refusals by their exact
 * message.
 */
#include "protocol/Accounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/Exception.h"
#include "core/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Exceptions are thrown as pointers, so the handler takes ownership, and the text is copied out
// before the object is freed. The placeholder returned when nothing was thrown equals no expected
// message, so a missing refusal fails the comparison.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return e->getMessage().str();
  }
  return "(no exception)";
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/accounts";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // first operation reads it.
    std::ofstream(path_) << "# accounts of the test\nnot an account line\n";
    accounts_ = std::make_unique<Accounts>(path_);
  }
  std::string file() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The mail is recorded even when the function reports failure, and mailWorks_ is read at the
  // call, so a test may change it at any time before that.
  Accounts::Mailer recorder() {
    return [this](const std::string& address, const std::string& text) {
      mails_.push_back(address + "|" + text);
      return mailWorks_;
    };
  }

  // Must stay declared before dir_, whose initializer calls temp_.path().
  TempDir temp_{"redodorud-accounts"};
  std::string dir_ = temp_.path(), path_;
  std::unique_ptr<Accounts> accounts_;
  std::vector<std::string> mails_;
  bool mailWorks_ = true;
};

TEST_F(AccountsTest, HashIsElevenCharactersOfEightPasswordCharacters) {
  std::string h = Accounts::hash("secret12");
  EXPECT_EQ(h.size(), 11u);
  EXPECT_EQ(Accounts::hash("secret12-and-more"), h);
  EXPECT_NE(Accounts::hash("secret13"), h);
}

TEST_F(AccountsTest, NewAccountMailsAPasswordThatLogsIn) {
  accounts_->newAccount("alice", "alice@example.org", recorder());
  ASSERT_EQ(mails_.size(), 1u);
  const std::string& mail = mails_[0];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(mail.rfind("alice@example.org|User: alice, Password: ", 0), 0u) << mail;
  std::string password = mail.substr(mail.find("Password: ") + 10, 8);
  for (char c : password) EXPECT_TRUE(c >= 'A' && c <= 'Z') << password;
  EXPECT_NO_THROW(accounts_->login("alice", Accounts::hash(password)));
  // "wrong" has lower-case letters, so it can never equal the generated password.
  EXPECT_EQ(messageOf([&] { accounts_->login("alice", Accounts::hash("wrong")); }),
            "Invalid password.");
  EXPECT_EQ(messageOf([&] { accounts_->login("bob", Accounts::hash(password)); }), "Unknown user.");
  // The comment and the foreign line survive; the hash, not the password, is stored.
  std::string text = file();
  EXPECT_NE(text.find("# accounts of the test\nnot an account line\n"), std::string::npos);
  EXPECT_EQ(text.find(password), std::string::npos);
}

TEST_F(AccountsTest, NameRules) {
  for (const char* reserved : {"log", "sessions", "CDinfos", "x.logy", "a.vlog", "bin"})
    EXPECT_EQ(messageOf([&] { accounts_->newAccount(reserved, "a@b", recorder()); }),
              "reserved user name")
        << reserved;
  // A colon is refused here, although add() accepts one and stores it as "_".
  for (const char* invalid : {"a-b", "a/b", "a:b", "a\\b", "a..b"})
    EXPECT_EQ(messageOf([&] { accounts_->newAccount(invalid, "a@b", recorder()); }),
              "invalid user name")
        << invalid;
  EXPECT_EQ(messageOf([&] { accounts_->newAccount("carol", "-oProxyCommand=x", recorder()); }),
            "invalid eMail address -oProxyCommand=x");
  // A line feed (a protocol 4 argument may hold one) would add an account line.
  EXPECT_EQ(messageOf([&] { accounts_->newAccount("eve\nroot", "a@b", recorder()); }),
            "invalid user name");
  // The name is valid this time, so the refusal must come from the address check.
  EXPECT_EQ(messageOf([&] { accounts_->newAccount("eve", "a@b\nmallory:abc:x", recorder()); }),
            "invalid eMail address a@b\nmallory:abc:x");
  EXPECT_EQ(file().find("mallory"), std::string::npos);
  EXPECT_TRUE(mails_.empty());
}

TEST_F(AccountsTest, TakenNameSendsNoMail) {
  accounts_->add("dave", Accounts::hash("pw"), "d@x");
  EXPECT_EQ(messageOf([&] { accounts_->newAccount("dave", "d@x", recorder()); }),
            "ID already in use.");
  EXPECT_TRUE(mails_.empty());
}

TEST_F(AccountsTest, FailedMailRemovesTheAccount) {
  mailWorks_ = false;
  EXPECT_EQ(messageOf([&] { accounts_->newAccount("erin", "erin@x", recorder()); }),
            "Sending an eMail to erin@x failed.");
  // An empty hash is how getByID reports that there is no such account.
  EXPECT_TRUE(accounts_->getByID("erin").hash.empty());
  EXPECT_EQ(file().find("erin"), std::string::npos);
  EXPECT_FALSE(fs::exists(path_ + ".new"));
}

TEST_F(AccountsTest, ColonsAndChangePassword) {
  accounts_->add("fr:ank", Accounts::hash("old"), "f:x@y");
  EXPECT_NE(file().find("fr_ank:" + Accounts::hash("old") + ":f_x@y\n"), std::string::npos);
  accounts_->changePassword("fr:ank", Accounts::hash("new"));
  // "fr:ank" and "fr_ank" name the same line, since the replacement applies to lookups as well.
  Accounts::Entry entry = accounts_->getByID("fr_ank");
  EXPECT_EQ(entry.hash, Accounts::hash("new"));
  EXPECT_EQ(entry.eMail, "f_x@y");                           // the address is kept
  accounts_->changePassword("nobody", Accounts::hash("x"));  // changes nothing
  accounts_->remove("fr_ank");
  EXPECT_TRUE(accounts_->getByID("fr_ank").hash.empty());
}

TEST_F(AccountsTest, UnreadableFile) {
  // The constructor does not open the file; the error appears at the first lookup.
  Accounts missing(dir_ + "/none/accounts");
  EXPECT_EQ(messageOf([&] { missing.getByID("x"); }), "Cannot open " + dir_ + "/none/accounts.");
}

TEST_F(AccountsTest, RandomPasswordsDiffer) {
  // Eight letters give 26^8, about 209 billion passwords, so a chance match is negligible.
  EXPECT_NE(Accounts::randomPassword(), Accounts::randomPassword());
}

}  // namespace
