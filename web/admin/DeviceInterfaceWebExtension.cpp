#include "web/admin/DeviceInterfaceWebExtension.h"

#include "foundation/TraceFrame.h"

bool CDeviceInterfaceWebExtension::HandleGet(IWebServerExtContext*, const std::string&, bool)
{
    TRACE_FRAME("DIWE::HG");
    return false;
}

bool CDeviceInterfaceWebExtension::HandlePost(IWebServerExtContext*, const std::string&, const std::string&)
{
    TRACE_FRAME("DIWE::HP");
    return false;
}

bool CDeviceInterfaceWebExtension::AllowLargePostBody(const std::string&, int64_t)
{
    TRACE_FRAME("DIWE::ALPB");
    return false;
}

void CDeviceInterfaceWebExtension::HandleConnectionClosing(IWebServerExtContext*)
{
    TRACE_FRAME("DIWE::HCC");
}

void CDeviceInterfaceWebExtension::PollConnection(IWebServerExtContext*)
{
    TRACE_FRAME("DIWE::PC");
}
