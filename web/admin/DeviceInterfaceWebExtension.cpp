/*
 * Both handlers return false without reading their arguments or touching the link, so nothing is
 * sent from here.
 */
#include "web/admin/DeviceInterfaceWebExtension.h"

#include "foundation/TraceFrame.h"

bool CDeviceInterfaceWebExtension::OnGet(IWebServerExtContext*, const std::string&, bool)
{
    TRACE_FRAME("DIWE::OG");
    return false;
}

bool CDeviceInterfaceWebExtension::OnPost(IWebServerExtContext*, const std::string&, const uint8_t*, int32_t)
{
    TRACE_FRAME("DIWE::OP");
    return false;
}
