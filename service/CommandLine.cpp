/*
 * Turns the program's arguments into an SServiceCommandLine, or into an error text for the user.
 * One pass sorts each argument into flags, text options and port options and stops at the first
 * mistake; the check for a run mode follows the loop, because options may come in any order. The
 * usage text is a separate function, and the caller prints it.
 */
#include "service/CommandLine.h"

#include "foundation/TraceFrame.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{
// Accepts plain decimal digits only, so a sign or a space is refused, while leading zeros pass:
// "00080" gives 80. The target is written on success only and otherwise keeps its value.
bool ParsePort(const std::string& text, int* piPort)
{
    TRACE_FRAME("ParsePort");
    // At most five digits keep the value at 99999 or below, so the sum cannot overflow; the range
    // check after the loop then refuses 65536 and above.
    if (text.empty() || text.size() > 5)
        return false;
    int iValue = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        iValue = iValue * 10 + (c - '0');
    }
    if (iValue > 65535)
        return false;
    *piPort = iValue;
    return true;
}
}

// Both outputs are reset first, so nothing from an earlier call remains. No arguments at all give
// sclUsage with an empty error text. After sclError the command line may be partly filled and
// should not be used.
EServiceCommandLineResult ParseServiceCommandLine(int argc, const char* const* argv, SServiceCommandLine* pCommandLine,
                                                  std::string* pError)
{
    TRACE_FRAME("ParseServiceCommandLine");
    *pCommandLine = SServiceCommandLine();
    pError->clear();
    if (argc <= 1)
        return sclUsage;

    for (int i = 1; i < argc; ++i)
    {
        std::string argument = argv[i];
        std::string value;
        bool bInlineValue = false;
        const size_t uiEquals = argument.find('=');
        // Splits at the first equals sign, so "--data=/srv/a=b" gives the option "--data" and the
        // value "/srv/a=b". The flag is needed besides the value to tell "--data=" from "--data".
        if (argument.rfind("--", 0) == 0 && uiEquals != std::string::npos)
        {
            value = argument.substr(uiEquals + 1);
            argument.resize(uiEquals);
            bInlineValue = true;
        }

        if (argument == "--service" || argument == "--foreground" || argument == "--set-admin-password")
        {
            if (bInlineValue)
            {
                *pError = "option " + argument + " takes no value";
                return sclError;
            }
            if (argument == "--set-admin-password")
            {
                // This is not a run mode: it satisfies the final check alone, and may also stand
                // beside a mode.
                pCommandLine->m_bSetAdminPassword = true;
                continue;
            }
            const EServiceRunMode eMode = argument == "--service" ? srmService : srmForeground;
            // Repeating the same mode is accepted; only two different ones conflict.
            if (pCommandLine->m_eMode != srmNone && pCommandLine->m_eMode != eMode)
            {
                *pError = "--service and --foreground exclude each other";
                return sclError;
            }
            pCommandLine->m_eMode = eMode;
            continue;
        }

        // Past the chain below exactly one of the two pointers is set, and it decides how the
        // value is checked and stored. A repeated option overwrites the earlier value.
        std::string* pTarget = nullptr;
        int* piPortTarget = nullptr;
        if (argument == "--data")
            pTarget = &pCommandLine->m_DataFolder;
        else if (argument == "--config-dir")
            pTarget = &pCommandLine->m_ConfigFolder;
        else if (argument == "--settings")
            pTarget = &pCommandLine->m_SettingsFile;
        else if (argument == "--upgrade-command")
            pTarget = &pCommandLine->m_UpgradeCommand;
        else if (argument == "--tcp-port")
            piPortTarget = &pCommandLine->m_iTcpPort;
        else if (argument == "--udp-port")
            piPortTarget = &pCommandLine->m_iUdpPort;
        else
        {
            *pError = "unknown argument " + std::string(argv[i]);
            return sclError;
        }
        if (!bInlineValue)
        {
            if (i + 1 >= argc)
            {
                *pError = "option " + argument + " needs a value";
                return sclError;
            }
            // Takes the next argument whatever it looks like and steps over it, so in "--data
            // --service" the second word is the folder name and selects no mode.
            value = argv[++i];
        }
        if (piPortTarget)
        {
            if (!ParsePort(value, piPortTarget))
            {
                *pError = "option " + argument + " needs a port number from 0 to 65535";
                return sclError;
            }
            continue;
        }
        // Catches "--data=" as well as an empty separate argument. Ports do not get here;
        // ParsePort refuses an empty text itself.
        if (value.empty())
        {
            *pError = "option " + argument + " needs a value";
            return sclError;
        }
        *pTarget = value;
    }
    if (pCommandLine->m_eMode == srmNone && !pCommandLine->m_bSetAdminPassword)
    {
        *pError = "--service or --foreground is required";
        return sclError;
    }
    return sclRun;
}

std::string GetServiceUsageText(const char* szProgram)
{
    TRACE_FRAME("GetServiceUsageText");
    std::string text = "Usage: ";
    // A null or empty program name falls back to the fixed one.
    text += szProgram && *szProgram ? szProgram : "velvane";
    // The options are written out by hand here and compared in ParseServiceCommandLine, so a new
    // or renamed one must be changed in both places.
    text += " --service | --foreground [options]\n"
            "  --service               run under the service manager\n"
            "  --foreground            run in a terminal, log lines also to stderr\n"
            "  --data DIR              common data folder (default $XDG_DATA_HOME/velvane)\n"
            "  --config-dir DIR        configuration folder (Custom.xml, push senders)\n"
            "  --tcp-port N            messaging TCP port (default 12654, 0: any free port)\n"
            "  --udp-port N            messaging UDP port (default 12655, 0: any free port)\n"
            "  --settings FILE         settings file that seeds a first ServerParameters.xml\n"
            "  --upgrade-command PATH  program that installs an uploaded upgrade package\n"
            "  --set-admin-password    read the administrator password from stdin, store it and exit\n";
    return text;
}
