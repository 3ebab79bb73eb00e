// The accounts file: one account per line, "name:hash:eMail". Every field is
// stored and looked up with ":" replaced by "_". The file is read on every
// operation (no cache), so an administrator's edit takes effect at once; all
// operations of all connections run under the one accounts mutex, so the
// rewrite (read, write "<file>.new", rename) never overlaps a lookup.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class Accounts {
 public:
  // Sends `text` to `address`; false when the mail could not be sent.
  using Mailer = std::function<bool(const std::string& address, const std::string& text)>;

  explicit Accounts(std::string path);

  // The process-wide object (rebuilt with the writer queues).
  static std::shared_ptr<Accounts> current();
  static void install(std::shared_ptr<Accounts> accounts);

  // The traditional DES crypt of the password with the fixed salt, without the
  // two salt characters: 11 characters. Only 8 password characters count.
  static std::string hash(const std::string& password);

  struct Entry {
    std::string hash, eMail;  // both empty when there is no such account
  };
  Entry getByID(const std::string& name);  // Exception* "Cannot open %s."
  void add(const std::string& name, const std::string& hash, const std::string& eMail);
  // Exception* "Unknown user." / "Invalid password." A name that is no valid
  // account name (isValidName, after ":" became "_") is unknown, even when
  // the file holds a line for it.
  void login(const std::string& name, const std::string& hash);
  void changePassword(const std::string& name, const std::string& hash);
  void remove(const std::string& name);

  // newAccount: the name checks, a new password from the secure random
  // source, the account line, the mail; on a mail failure the account is
  // removed again. Exception* on every refusal.
  void newAccount(const std::string& name, const std::string& eMail, const Mailer& mailer);
  // Runs the system's mail program (no shell): mail -s "REDodorud Account" address.
  static bool sendMail(const std::string& address, const std::string& text);

  // An account name names a directory below homeDir and a line of the
  // accounts file, so it must be one harmless path component and no
  // comment: not empty, not "." or "..", not beginning with "." or "#", no "/".
  static bool isValidName(const std::string& name);

  // Eight letters A-Z drawn from the system's secure random source.
  static std::string randomPassword();

 private:
  Entry find(const std::string& name);  // the mutex is held
  void rewrite(const std::string& name, const std::string& replacement);

  const std::string path_;
  std::mutex mutex_;  // guards every access to the file
};
