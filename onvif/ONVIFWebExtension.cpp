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

bool CONVIFWebExtension::HandleGet(IWebServerExtContext*, const std::string&, bool)
{
    TRACE_FRAME("OWE::HG");
    return false;
}

bool CONVIFWebExtension::HandlePost(IWebServerExtContext*, const std::string&, const std::string&)
{
    TRACE_FRAME("OWE::HP");
    return false;
}

bool CONVIFWebExtension::AllowLargePostBody(const std::string&, int64_t)
{
    TRACE_FRAME("OWE::ALPB");
    return false;
}

void CONVIFWebExtension::HandleConnectionClosing(IWebServerExtContext*)
{
    TRACE_FRAME("OWE::HCC");
}

void CONVIFWebExtension::PollConnection(IWebServerExtContext*)
{
    TRACE_FRAME("OWE::PC");
}
