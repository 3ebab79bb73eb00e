#include "client/UploadPlan.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "client/ClientFailure.h"
#include "core/Util.h"

namespace {
ClientFailure* localFailure(const std::string& text) {
  return new ClientFailure(exitcode::kLocalFile, text);
}

struct stat examine(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw localFailure(path + ": " + util::errorText(errno));
  return st;
}

std::string absolute(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr)
    throw localFailure(path + ": " + util::errorText(errno));
  return resolved;
}

std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lowerSuffix(const std::string& path) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  std::string suffix = path.substr(dot + 1);
  for (char& c : suffix) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return suffix;
}

UploadEntry fileEntry(const std::string& name, const std::string& local, const struct stat& st) {
  UploadEntry e{UploadEntry::Kind::kFile,
                name,
                local,
                static_cast<mode_t>(st.st_mode & 07777),
                st.st_mtime,
                static_cast<long long>(st.st_size)};
  return e;
}
}  // namespace

void UploadPlan::add(UploadEntry entry) {
  if (entry.kind != UploadEntry::Kind::kTrack) {
    auto [at, added] = names_.emplace(entry.name, entry.localPath);
    if (!added)
      throw localFailure(at->second + " and " + entry.localPath + " both give \"" + entry.name +
                         "\" on the disc");
  }
  if (entry.kind != UploadEntry::Kind::kDirectory) {
    totalBytes_ += entry.size;
    ++fileCount_;
  }
  entries_.push_back(std::move(entry));
}

void UploadPlan::walk(const std::string& localDir, const std::string& prefix,
                      std::vector<std::pair<dev_t, ino_t>>& open) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(localDir.c_str()), closedir);
  if (!dir) throw localFailure(localDir + ": " + util::errorText(errno));
  std::vector<std::string> names;
  while (dirent* d = readdir(dir.get())) {
    std::string n = d->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  dir.reset();
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string local = localDir + "/" + n;
    std::string name = prefix.empty() ? n : prefix + "/" + n;
    struct stat st = examine(local);  // follows links, as the image tool does
    if (S_ISDIR(st.st_mode)) {
      for (const auto& [dev, ino] : open) {
        if (dev == st.st_dev && ino == st.st_ino)
          throw localFailure(local + ": a link loop back to a parent directory");
      }
      add({UploadEntry::Kind::kDirectory, name, local, static_cast<mode_t>(st.st_mode & 07777),
           st.st_mtime, 0});
      open.emplace_back(st.st_dev, st.st_ino);
      walk(local, name, open);
      open.pop_back();
    } else if (S_ISREG(st.st_mode)) {
      add(fileEntry(name, local, st));
    } else {
      throw localFailure(local + ": not a regular file or directory");
    }
  }
}

UploadPlan UploadPlan::forData(const std::vector<std::string>& paths) {
  UploadPlan plan;
  for (const std::string& path : paths) {
    struct stat st = examine(path);
    std::string local = absolute(path);
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::pair<dev_t, ino_t>> open{{st.st_dev, st.st_ino}};
      plan.walk(local, "", open);
    } else if (S_ISREG(st.st_mode)) {
      plan.add(fileEntry(baseName(local), local, st));
    } else {
      throw localFailure(path + ": not a regular file or directory");
    }
  }
  if (plan.entries_.empty()) throw localFailure("nothing to burn: the given directories are empty");
  return plan;
}

UploadPlan UploadPlan::forAudio(const std::vector<std::string>& paths) {
  UploadPlan plan;
  for (const std::string& path : paths) {
    std::string type = lowerSuffix(path);
    if (type != "wav" && type != "mp3" && type != "ogg")
      throw localFailure(path + ": not an audio track (.wav, .mp3 or .ogg)");
    struct stat st = examine(path);
    if (!S_ISREG(st.st_mode)) throw localFailure(path + ": not a regular file");
    if (st.st_size == 0) throw localFailure(path + ": the file is empty");
    plan.add({UploadEntry::Kind::kTrack, type, absolute(path),
              static_cast<mode_t>(st.st_mode & 07777), st.st_mtime,
              static_cast<long long>(st.st_size)});
  }
  return plan;
}

UploadPlan UploadPlan::forImage(const std::string& path) {
  UploadPlan plan;
  struct stat st = examine(path);
  if (!S_ISREG(st.st_mode)) throw localFailure(path + ": not a regular file");
  if (st.st_size == 0) throw localFailure(path + ": the image is empty");
  plan.add({UploadEntry::Kind::kTrack, "iso", absolute(path),
            static_cast<mode_t>(st.st_mode & 07777), st.st_mtime,
            static_cast<long long>(st.st_size)});
  return plan;
}
