/*
 * Every entry point here only names a trace frame: Start, OnGet and OnPost answer false without
 * reading their arguments, and Stop changes no state.
 */
#include "onvif/ONVIFWebExtension.h"

#include "foundation/TraceFrame.h"

bool CONVIFWebExtension::Start()
{
    TRACE_FRAME("OWE::Start");
    return false;
}

void CONVIFWebExtension::Stop()
{
    TRACE_FRAME("OWE::Stop");
}

bool CONVIFWebExtension::OnGet(IWebServerExtContext*, const std::string&, bool)
{
    TRACE_FRAME("OWE::OG");
    return false;
}

bool CONVIFWebExtension::OnPost(IWebServerExtContext*, const std::string&, const uint8_t*, int32_t)
{
    TRACE_FRAME("OWE::OP");
    return false;
}
