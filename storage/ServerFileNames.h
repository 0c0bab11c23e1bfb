#pragma once
// The server's own file names: the recognisers that tell a stored file's kind
// and the device it belongs to, shared by the old files remover, the
// recordings list and the server-file access checks. A name is the last path
// component, compared case-sensitively; a device id is read as a signed
// decimal number (optional sign, digits up to the first non-digit; none
// gives 0, a value past the 32-bit range is clamped).

#include "foundation/WideText.h"

#include <cstdint>

// "LocationsLog_", "ServerLocations", "DeviceLocations_<id>".
bool IsLocationsFileName(WideStringView wsvName, int32_t& iDeviceID);
// "EventsLog_", "ServerEvents", "DeviceEvents_<id>".
bool IsEventsFileName(WideStringView wsvName, int32_t& iDeviceID);
// "DebugLog_", "ServerLog", "DeviceLog_<id>", "Exception_".
bool IsLogFileName(WideStringView wsvName, int32_t& iDeviceID);
// "transfers_list_<id>".
bool IsTransfersListFileName(WideStringView wsvName, int32_t& iDeviceID);
// Device diagnostic files: "DIAG" ... ".log" (10 or more), 14 digits + ".bin"
// (exactly 18), "dmlog_" ... ".dml" (11 or more).
bool IsDiagnosticFileName(WideStringView wsvName);
// Still images ("StillImage_", id from the 21st character), motion and
// other images (the number right after "Motion_" or "Image_"), and recording
// base names (digits and '_', the first three '_' at 3, 6 and 9 counted from
// 1; the id from the 10th character).
bool GetMediaFileDeviceId(WideStringView wsvName, int32_t& iDeviceID);
// A recording file (digits and '_' before the extension) or one of the log
// and list names above.
bool IsServerFileName(WideStringView wsvPath);
// The signed decimal number at the start of the text, as the recognisers
// read it.
int32_t ReadFileNameNumber(WideStringView wsvText);
