// The configuration items by name and type: `config.active(setting::ejectOnDone)`
// instead of `getActiveBoolean("ejectOnDone")`, so that a misspelt name or a
// setting read as the wrong type fails to compile instead of at run time.
// Config builds its registry from these names too, so each is written once.
//
// The string-keyed accessors remain for names made at run time: the
// "device.*" items of the detected drives, the tool paths (toolPath), the
// editor's form fields.
#pragma once

#include "core/String.h"

template <class T>
struct Setting {
  const char* name;
};

namespace setting {

inline constexpr Setting<bool> anonymousUse{"anonymousUse"};
inline constexpr Setting<bool> audioCDSupport{"audioCDSupport"};
inline constexpr Setting<bool> burnProof{"burnProof"};
inline constexpr Setting<bool> cdrdao{"cdrdao"};
inline constexpr Setting<String> cdrdaoArgs{"cdrdaoArgs"};
inline constexpr Setting<String> cdrdaoPath{"cdrdaoPath"};
inline constexpr Setting<String> cdrdaoSimulationPath{"cdrdaoSimulationPath"};
inline constexpr Setting<String> cdrecordPath{"cdrecordPath"};
inline constexpr Setting<String> cdrecordSimulationPath{"cdrecordSimulationPath"};
inline constexpr Setting<bool> BDDefectManagement{"BDDefectManagement"};
inline constexpr Setting<bool> copySupport{"copySupport"};
inline constexpr Setting<String> debug{"debug"};
inline constexpr Setting<String> DVDplusRW_formatPath{"DVDplusRW_formatPath"};
inline constexpr Setting<String> DVDplusRW_formatSimulationPath{"DVDplusRW_formatSimulationPath"};
inline constexpr Setting<bool> DVDSupport{"DVDSupport"};
inline constexpr Setting<bool> ejectOnDone{"ejectOnDone"};
inline constexpr Setting<bool> ejectOnReservation{"ejectOnReservation"};
inline constexpr Setting<bool> exportArchive{"exportArchive"};
inline constexpr Setting<String> exportDir{"exportDir"};
inline constexpr Setting<int> gracetime{"gracetime"};
inline constexpr Setting<String> growisofsPath{"growisofsPath"};
inline constexpr Setting<String> growisofsSimulationPath{"growisofsSimulationPath"};
inline constexpr Setting<String> httpDir{"httpDir"};
inline constexpr Setting<String> logDir{"logDir"};
inline constexpr Setting<int> logLevel{"logLevel"};
inline constexpr Setting<String> logoURL{"logoURL"};
inline constexpr Setting<String> lumbrinDir{"lumbrinDir"};
inline constexpr Setting<int> maxMBytesInSpoolDir{"maxMBytesInSpoolDir"};
inline constexpr Setting<int> maxMBytesPerSession{"maxMBytesPerSession"};
inline constexpr Setting<int> maxOpenConnections{"maxOpenConnections"};
inline constexpr Setting<int> maxOpenSessions{"maxOpenSessions"};
inline constexpr Setting<String> mkisofsPath{"mkisofsPath"};
inline constexpr Setting<bool> MP3decoding{"MP3decoding"};
inline constexpr Setting<String> mpg123Path{"mpg123Path"};
inline constexpr Setting<String> ogg123Path{"ogg123Path"};
inline constexpr Setting<bool> oggDecoding{"oggDecoding"};
inline constexpr Setting<int> maxFailuresInARow{"maxFailuresInARow"};
inline constexpr Setting<bool> overburnSupport{"overburnSupport"};
inline constexpr Setting<String> overburnSupportArgs{"overburnSupportArgs"};
inline constexpr Setting<String> password{"password"};
inline constexpr Setting<int> portNo{"portNo"};
inline constexpr Setting<int> reservedMBytes{"reservedMBytes"};
inline constexpr Setting<String> setSchedulerPath{"setSchedulerPath"};
inline constexpr Setting<bool> showUsers{"showUsers"};
inline constexpr Setting<bool> simulation{"simulation"};
inline constexpr Setting<String> soxPath{"soxPath"};
inline constexpr Setting<String> spoolDir{"spoolDir"};
inline constexpr Setting<bool> useUTF8{"useUTF8"};
inline constexpr Setting<bool> verify{"verify"};
inline constexpr Setting<String> verifyPath{"verifyPath"};
inline constexpr Setting<String> verifySimulationPath{"verifySimulationPath"};
inline constexpr Setting<bool> writeProtection{"writeProtection"};

// The connection front's bounds (daemon/ConnectionLimits).
inline constexpr Setting<int> maxConnectionThreads{"maxConnectionThreads"};
inline constexpr Setting<int> maxConnectionThreadsPerAddress{"maxConnectionThreadsPerAddress"};
inline constexpr Setting<int> maxUndecidedPerAddress{"maxUndecidedPerAddress"};
inline constexpr Setting<bool> limitLoopback{"limitLoopback"};
// The per-address caps and the browser API's limits (0 for a cap: a
// quarter of its total, see Connections::perAddressCap).
inline constexpr Setting<int> emptyProjectSeconds{"emptyProjectSeconds"};
inline constexpr Setting<int> maxConnectionsPerAddress{"maxConnectionsPerAddress"};
inline constexpr Setting<int> maxProjectsPerAddress{"maxProjectsPerAddress"};
inline constexpr Setting<int> minUploadKBytesPerSecond{"minUploadKBytesPerSecond"};

}  // namespace setting
