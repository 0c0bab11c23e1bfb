/*
 * Builds the copying getters and the device id on top of the virtual pointer getters, so a class
 * that overrides only the pointer forms gets working copies as well. No lock is taken here, and
 * each copying getter hands its pointer to CopyFrom for the null test and the assignment.
 */
#include "devices/DeviceInformation.h"

#include "foundation/TraceFrame.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"

namespace
{
template <typename T>
bool CopyFrom(const T* pRecord, T& out)
{
    if (!pRecord)
        return false;
    out = *pRecord;
    return true;
}
} // namespace

bool IHasCaptureDeviceInformation::GetConfiguration(CCaptureDeviceConfiguration& configuration)
{
    TRACE_FRAME("HCDI::GC");
    return CopyFrom(GetCaptureDeviceConfiguration(), configuration);
}

bool IHasCaptureDeviceInformation::GetStatus(CCaptureDeviceStatus& status)
{
    TRACE_FRAME("HCDI::GS");
    return CopyFrom(GetCaptureDeviceStatus(), status);
}

bool IHasCaptureDeviceInformation::GetRules(CCaptureDeviceRules& rules)
{
    TRACE_FRAME("HCDI::GR");
    return CopyFrom(GetCaptureDeviceRules(), rules);
}

bool IHasCaptureDeviceInformation::GetStatusExtension(CCaptureDeviceStatusExtension& extension)
{
    TRACE_FRAME("HCDI::GSE");
    return CopyFrom(GetCaptureDeviceStatusExtension(), extension);
}

bool IHasCaptureDeviceInformation::GetFences(FencesList& fences)
{
    TRACE_FRAME("HCDI::GF");
    return CopyFrom(GetCaptureDeviceFences(), fences);
}

// Reads the id in place instead of copying the whole status. A 0 can mean either no status record
// or a status whose id is 0.
int32_t IHasCaptureDeviceInformation::GetInformationDeviceID()
{
    TRACE_FRAME("HCDI::GIDID");
    const CCaptureDeviceStatus* pStatus = GetCaptureDeviceStatus();
    return pStatus ? pStatus->DeviceID : 0;
}
