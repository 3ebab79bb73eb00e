/*
 * Keeps user accounts in a text file with one name:hash:address line each, and reads that file
 * afresh for every lookup. Colons in incoming fields become underscores, so they cannot shift the
 * fields. Additions append a line; password changes and removals copy the whole file and rename
 * the copy into place. The public operations hold the object's mutex around file access, while
 * find and rewrite expect their caller to hold it. newAccount ties these together: it checks the
 * input, stores a random password's hash and mails the password.
 */
#include "protocol/Accounts.h"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"
#include "core/Util.h"
#include "os/File.h"
#include "protocol/MailProgram.h"

namespace {

// One salt for every hash, so existing accounts files keep working.
constexpr const char* kSalt = "Kv";

std::mutex currentMutex;
// Callers of current get their own shared reference, so an object replaced by install lives until
// the last of them lets go.
std::shared_ptr<Accounts> currentAccounts;  // guarded by currentMutex

// One parsed line of the file; the strings are filled only when isAccount is true.
struct Line {
  bool isAccount = false;
  std::string name, hash, eMail;
};

// The pattern "%[^:]:%[^:]:%[^:\n]": three non-empty fields.
Line parse(const std::string& text) {
  Line line;
  size_t first = text.find(':');
  if (first == std::string::npos || first == 0) return line;
  size_t second = text.find(':', first + 1);
  // An empty hash makes the line no account, which is why an empty hash in an Entry can stand for
  // "not found".
  if (second == std::string::npos || second == first + 1) return line;
  size_t end = text.find(':', second + 1);
  std::string eMail = text.substr(second + 1, end == std::string::npos ? end : end - second - 1);
  if (eMail.empty()) return line;
  line.isAccount = true;
  line.name = text.substr(0, first);
  line.hash = text.substr(first + 1, second - first - 1);
  line.eMail = eMail;
  return line;
}

// Protocol 4 arguments may carry any byte ("%0A" is a line feed): a field
// with a control character would break the one-account-per-line file, and a
// line feed in an address would add an account line of the sender's making.
bool hasControlCharacter(const std::string& text) {
  for (unsigned char c : text)
    if (c < 32 || c == 127) return true;
  return false;
}

// The listed names must match exactly, but the two suffixes are refused anywhere: "log" and
// "a.log.b" are reserved, "catalog" is not.
bool hasReservedName(const std::string& name) {
  static const char* const kReserved[] = {"CDinfos", "archive",  "bin",      "connects", "lineStr",
                                          "log",     "projects", "sessions", "vlog"};
  for (const char* reserved : kReserved)
    if (name == reserved) return true;
  return name.find(".log") != std::string::npos || name.find(".vlog") != std::string::npos;
}

}  // namespace

Accounts::Accounts(std::string path) : path_(std::move(path)) {}

std::shared_ptr<Accounts> Accounts::current() {
  std::lock_guard<std::mutex> guard(currentMutex);
  return currentAccounts;
}

void Accounts::install(std::shared_ptr<Accounts> accounts) {
  std::lock_guard<std::mutex> guard(currentMutex);
  currentAccounts = std::move(accounts);
}

// Returns the crypt result without its first two characters, which repeat the salt, or "" when
// hashing fails.
std::string Accounts::hash(const std::string& password) {
  struct crypt_data data;
  // crypt_r needs its work area cleared before the first use.
  memset(&data, 0, sizeof data);
  const char* hashed = crypt_r(password.c_str(), kSalt, &data);
  if (!hashed || strlen(hashed) < 2 || hashed[0] == '*') return "";
  return std::string(hashed + 2);
}

// Draws random bytes until eight capital letters are found. Bytes from 234 to 255 are thrown away;
// taken modulo 26 they would make A to V likelier than W to Z. A byte of 27 gives 'B'.
std::string Accounts::randomPassword() {
  std::string password;
  while (password.size() < 8) {
    unsigned char bytes[16];
    ssize_t n = getrandom(bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw new Exception("no secure random source");
    // Only bytes below 234 (9 * 26) are used, so every letter is equally likely.
    for (ssize_t i = 0; i < n && password.size() < 8; ++i)
      if (bytes[i] < 234) password += static_cast<char>('A' + bytes[i] % 26);
  }
  return password;
}

// Returns the first matching account, or an empty Entry when there is none. The name must already
// have its colons replaced, and the caller holds mutex_.
Accounts::Entry Accounts::find(const std::string& name) {
  std::ifstream in(path_);
  if (!in) throw new Exception("Cannot open %s.", path_.c_str());
  for (std::string text; std::getline(in, text);) {
    Line line = parse(text);
    if (line.isAccount && line.name == name) return {line.hash, line.eMail};
  }
  return {};
}

Accounts::Entry Accounts::getByID(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  return find(util::colonsToUnderscores(name));
}

void Accounts::add(const std::string& nameIn, const std::string& hashIn,
                   const std::string& eMailIn) {
  std::string name = util::colonsToUnderscores(nameIn);
  std::string hash = util::colonsToUnderscores(hashIn);
  std::string eMail = util::colonsToUnderscores(eMailIn);
  // Held from the lookup to the append, so two simultaneous adds through this object cannot both
  // find the name free.
  std::lock_guard<std::mutex> guard(mutex_);
  // A missing file is no account yet: the first add creates it.
  std::ifstream probe(path_);
  if (probe && !find(name).hash.empty()) throw new Exception("ID already in use.");
  File out(path_, "ae");
  if (!out) throw new Exception("Cannot write to the accounts file.");
  fprintf(out.get(), "%s:%s:%s\n", name.c_str(), hash.c_str(), eMail.c_str());
  // Buffered output may reach the disk only at the close, so a full disk can show up here first.
  if (!out.close()) throw new Exception("Cannot write to the accounts file.");
}

// A leading '#' is refused because rewrite takes such lines for comments and would never change or
// remove the account.
bool Accounts::isValidName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name[0] != '#' && name.find('/') == std::string::npos;
}

// Compares hashes, not passwords: the caller passes the hashed form. No lock is taken here, since
// getByID takes it.
void Accounts::login(const std::string& nameIn, const std::string& hashIn) {
  if (!isValidName(util::colonsToUnderscores(nameIn))) throw new Exception("Unknown user.");
  Entry entry = getByID(nameIn);
  if (entry.hash.empty()) throw new Exception("Unknown user.");
  // The stored hash had its colons replaced by add or changePassword, so the given one must be
  // treated alike to match.
  if (entry.hash != util::colonsToUnderscores(hashIn)) throw new Exception("Invalid password.");
}

void Accounts::changePassword(const std::string& nameIn, const std::string& hashIn) {
  std::string name = util::colonsToUnderscores(nameIn);
  std::lock_guard<std::mutex> guard(mutex_);
  Entry entry = find(name);
  // An unknown name is silently ignored and the file stays untouched.
  if (entry.hash.empty()) return;
  rewrite(name, name + ":" + util::colonsToUnderscores(hashIn) + ":" + entry.eMail + "\n");
}

// An empty replacement drops the account's line; an unknown name leaves all lines as they were.
void Accounts::remove(const std::string& nameIn) {
  std::lock_guard<std::mutex> guard(mutex_);
  rewrite(util::colonsToUnderscores(nameIn), "");
}

// Copies the file to path_ + ".new", putting the replacement where the account's lines stood, then
// renames the copy over the original. A failure before the rename leaves the accounts file
// unchanged. The replacement must bring its own line feed.
void Accounts::rewrite(const std::string& name, const std::string& replacement) {
  std::ifstream in(path_);
  if (!in) throw new Exception("Cannot open %s.", path_.c_str());
  std::string newPath = path_ + ".new";
  File out(newPath, "we");
  if (!out) throw new Exception("Cannot create %s.", newPath.c_str());
  bool ok = true;
  for (std::string text; std::getline(in, text);) {
    Line line = parse(text);
    bool comment = !text.empty() && text[0] == '#';
    if (!comment && line.isAccount && line.name == name) {
      ok = ok && fputs(replacement.c_str(), out.get()) >= 0;
    } else {
      // Comments and lines that do not parse are copied as they are, so hand-made notes survive.
      ok = ok && fputs(text.c_str(), out.get()) >= 0 && fputc('\n', out.get()) != EOF;
    }
  }
  // The close comes first in the condition so that it happens even after a failed write.
  if (!out.close() || !ok) throw new Exception("Cannot create %s.", newPath.c_str());
  if (rename(newPath.c_str(), path_.c_str()) != 0)
    throw new Exception("Cannot create %s.", newPath.c_str());
}

void Accounts::newAccount(const std::string& name, const std::string& eMail, const Mailer& mailer) {
  if (hasReservedName(name)) throw new Exception("reserved user name");
  if (name.find_first_of("-:/\\") != std::string::npos || name.find("..") != std::string::npos ||
      hasControlCharacter(name) || !isValidName(name))
    throw new Exception("invalid user name");
  // The address goes on the mail program's command line: one that would be
  // read as an option is refused before anything is stored or sent.
  if (eMail.empty() || eMail[0] == '-' || hasControlCharacter(eMail))
    throw new Exception(STR + "invalid eMail address " + eMail);
  std::string password = randomPassword();
  // Stored before the mail goes out: a name already in use throws here, and no password is sent
  // for it.
  add(name, hash(password), eMail);
  if (!mailer(eMail, "User: " + name + ", Password: " + password + "\n")) {
    // Takes back the account just added, whose password nobody received, and frees the name for
    // another try.
    remove(name);
    throw new Exception(STR + "Sending an eMail to " + eMail + " failed.");
  }
}

// Reports failure as false instead of throwing: success needs the whole text written and a result
// of 0 from the mail program. An exception is logged and freed here.
bool Accounts::sendMail(const std::string& address, const std::string& text) {
  try {
    mailprogram::Outcome sent =
        mailprogram::send("mail", std::string(product::kName) + " Account", address, text);
    return sent.allWritten && sent.result == 0;
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(1, STR + "Accounts::sendMail: " + e->getMessage());
    return false;
  }
}
