/*
 * Passes SCSI commands to an iSCSI target through a library loaded at run time. connect() logs in
 * and yields a drive that owns the session's context until it is destroyed. execute() then sends
 * one command over that session, blocks until it is answered, and turns the library's task into a
 * MmcDrive::Result. When no task can be made or the connection fails, it fills in sense data
 * itself, so the caller sees the same form of error as from a device.
 */
#include "sim/mmc/IscsiDrive.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include <algorithm>
#include <cstring>

namespace sim {

// The few functions of libiscsi the drive uses, found with dlsym so that
// the preload library does not need libiscsi unless a drive names a target.
struct IscsiDrive::Api {
  // decltype takes each type from the libiscsi header without referring to the function itself, so
  // no link dependency arises.
  decltype(&iscsi_create_context) createContext;
  decltype(&iscsi_destroy_context) destroyContext;
  decltype(&iscsi_parse_full_url) parseUrl;
  decltype(&iscsi_destroy_url) destroyUrl;
  decltype(&iscsi_set_targetname) setTargetName;
  decltype(&iscsi_set_session_type) setSessionType;
  decltype(&iscsi_set_header_digest) setHeaderDigest;
  decltype(&iscsi_full_connect_sync) connect;
  decltype(&iscsi_get_error) error;
  decltype(&iscsi_get_fd) fd;
  decltype(&iscsi_scsi_command_sync) command;
  decltype(&scsi_create_task) createTask;
  decltype(&scsi_free_scsi_task) freeTask;

  // The lambda runs only on the first call and its outcome is kept, a failure included. The
  // library handle is not closed, which keeps the pointers valid.
  static const Api* load() {
    static const Api* api = []() -> const Api* {
      void* lib = dlopen("libiscsi.so.7", RTLD_NOW | RTLD_LOCAL);
      if (!lib) return nullptr;
      static Api a;
      bool ok = true;
      auto get = [&](auto& f, const char* name) {
        f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(lib, name));
        // A single missing symbol leaves `ok` false for good, so a partly filled table is not
        // handed out.
        ok = ok && f;
      };
      get(a.createContext, "iscsi_create_context");
      get(a.destroyContext, "iscsi_destroy_context");
      get(a.parseUrl, "iscsi_parse_full_url");
      get(a.destroyUrl, "iscsi_destroy_url");
      get(a.setTargetName, "iscsi_set_targetname");
      get(a.setSessionType, "iscsi_set_session_type");
      get(a.setHeaderDigest, "iscsi_set_header_digest");
      get(a.connect, "iscsi_full_connect_sync");
      get(a.error, "iscsi_get_error");
      get(a.fd, "iscsi_get_fd");
      get(a.command, "iscsi_scsi_command_sync");
      get(a.createTask, "scsi_create_task");
      get(a.freeTask, "scsi_free_scsi_task");
      return ok ? &a : nullptr;
    }();
    return api;
  }
};

// On failure returns null with the reason in `error`; once the context exists, each failing path
// destroys it.
std::unique_ptr<IscsiDrive> IscsiDrive::connect(const std::string& url, std::string& error) {
  const Api* api = Api::load();
  if (!api) {
    error = "libiscsi.so.7 is not installed";
    return nullptr;
  }
  iscsi_context* ctx = api->createContext("iqn.2027-01.org.redodorud:emulated-drive");
  if (!ctx) {
    error = "no iSCSI context";
    return nullptr;
  }
  iscsi_url* parsed = api->parseUrl(ctx, url.c_str());
  if (!parsed) {
    // The message belongs to the context, so it is copied into the string before the context goes.
    error = api->error(ctx);
    api->destroyContext(ctx);
    return nullptr;
  }
  api->setTargetName(ctx, parsed->target);
  api->setSessionType(ctx, ISCSI_SESSION_NORMAL);
  api->setHeaderDigest(ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C);
  // Copied out because the parsed URL is freed before the drive stores the number.
  int lun = parsed->lun;
  int connected = api->connect(ctx, parsed->portal, lun);
  api->destroyUrl(parsed);
  if (connected != 0) {
    error = api->error(ctx);
    api->destroyContext(ctx);
    return nullptr;
  }
  // The session ends with this process image: a tool that runs itself
  // again (growisofs -reload) logs in anew, and the target drops what the
  // old session held (a medium removal prevented).
  int socket = api->fd(ctx);
  if (socket >= 0) fcntl(socket, F_SETFD, fcntl(socket, F_GETFD) | FD_CLOEXEC);
  std::unique_ptr<IscsiDrive> drive(new IscsiDrive);
  drive->api_ = api;
  drive->context_ = ctx;
  drive->lun_ = lun;
  return drive;
}

IscsiDrive::~IscsiDrive() {
  if (context_) api_->destroyContext(static_cast<iscsi_context*>(context_));
}

MmcDrive::Result IscsiDrive::execute(const uint8_t* cdb, int cdbLength,
                                     MmcDrive::Direction direction, uint8_t* data, size_t length) {
  MmcDrive::Result result;
  int dir = SCSI_XFER_NONE;
  if (direction == MmcDrive::Direction::FromDevice) dir = SCSI_XFER_READ;
  if (direction == MmcDrive::Direction::ToDevice) dir = SCSI_XFER_WRITE;
  scsi_task* task =
      api_->createTask(cdbLength, const_cast<unsigned char*>(cdb), dir, static_cast<int>(length));
  if (!task) {
    result.status = 2;
    // Fixed-format sense data: the key in byte 2, the count of bytes after byte 7 in byte 7 (10,
    // so 18 in all), the additional code in byte 12.
    result.sense[0] = 0x70, result.sense[2] = 0x04, result.sense[7] = 10, result.sense[12] = 0x44;
    return result;
  }
  iscsi_data out{length, data};
  scsi_task* done = api_->command(static_cast<iscsi_context*>(context_), lun_, task,
                                  direction == MmcDrive::Direction::ToDevice ? &out : nullptr);
  if (!done) {  // the connection failed
    api_->freeTask(task);
    result.status = 2;
    result.sense[0] = 0x70, result.sense[2] = 0x04, result.sense[7] = 10, result.sense[12] = 0x08;
    return result;
  }
  if (task->status == SCSI_STATUS_GOOD) {
    if (direction == MmcDrive::Direction::FromDevice) {
      // Copies no more than the caller's buffer holds and treats a negative size as 0: with
      // `length` 2048 and 36 bytes received, 36 are copied and reported. The received bytes belong
      // to the task, so this must precede freeTask.
      size_t n = std::min(length, static_cast<size_t>(std::max(0, task->datain.size)));
      if (n > 0) std::memcpy(data, task->datain.data, n);
      result.transferred = n;
    } else if (direction == MmcDrive::Direction::ToDevice) {
      result.transferred = length;
    }
  } else {
    result.status = task->status == SCSI_STATUS_CHECK_CONDITION ? 2 : task->status;
    result.sense[0] = 0x70;
    result.sense[2] = static_cast<uint8_t>(task->sense.key);
    result.sense[7] = 10;
    // The library packs code and qualifier into one 16-bit value: 0x3A01 becomes 0x3A in byte 12
    // and 0x01 in byte 13.
    result.sense[12] = static_cast<uint8_t>(task->sense.ascq >> 8);
    result.sense[13] = static_cast<uint8_t>(task->sense.ascq);
  }
  api_->freeTask(task);
  return result;
}

}  // namespace sim
