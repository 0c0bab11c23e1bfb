/*
 * Passes the command line on and returns the result as exit status.
 */
#include "foundation/TraceFrame.h"
#include "service/ServiceProcess.h"

int main(int argc, char** argv)
{
    TRACE_FRAME("main");
    return ServiceProcessMain(argc, argv);
}
