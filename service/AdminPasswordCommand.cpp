/*
 * Stores a new administrator password from standard input and turns the outcome into an exit
 * status. The password is read before any folder or file is touched, so bad input leaves the disk
 * unchanged. The data root is then worked out from the product texts, a settings file may seed it,
 * and the storage object saves the password on top.
 */
#include "service/AdminPasswordCommand.h"

#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/CustomTexts.h"
#include "platform/MachineSecret.h"
#include "service/ServiceHost.h"
#include "web/admin/ServerParamsStorage.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace
{
constexpr int EXIT_STATUS_NO_PASSWORD = 65;
// Counts bytes, not characters, so non-ASCII text in UTF-8 reaches the limit with fewer
// characters.
constexpr size_t MAX_PASSWORD_BYTES = 1024;

// Reads single bytes, so nothing after the line end is taken from the input. End of input or a
// read error ends the line like a newline does. The line "abc" with a CR LF ending gives "abc"; an
// empty line gives false.
bool ReadPasswordLine(std::string* pPassword)
{
    TRACE_FRAME("ReadPasswordLine");
    pPassword->clear();
    char c;
    for (;;)
    {
        const ssize_t lRead = read(STDIN_FILENO, &c, 1);
        if (lRead < 0 && errno == EINTR)
            continue;
        if (lRead <= 0 || c == '\n')
            break;
        // The newline is tested first, so exactly 1024 bytes pass and one more makes the call fail
        // instead of cutting the password short.
        if (pPassword->size() >= MAX_PASSWORD_BYTES)
            return false;
        pPassword->push_back(c);
    }
    if (!pPassword->empty() && pPassword->back() == '\r')
        pPassword->pop_back();
    return !pPassword->empty();
}
}

int RunSetAdminPasswordCommand(const SServiceHostSettings& settings)
{
    TRACE_FRAME("RunSetAdminPasswordCommand");
    SetMachineSecretPath(settings.m_Folders.m_MachineSecretPath.c_str());
    std::string password;
    const bool bRead = ReadPasswordLine(&password);
    if (!bRead)
    {
        std::fputs("No password on standard input (one line of 1 to 1024 bytes).\n", stderr);
        return EXIT_STATUS_NO_PASSWORD;
    }

    CCustomTexts customTexts;
    customTexts.Load(settings.m_Folders.m_wsProgramFolder);
    WideString wsProductName, wsProductLongName, wsApplicationName;
    ReadProductTexts(customTexts, &wsProductName, &wsProductLongName, &wsApplicationName);
    // The folder depends on the product name, so the custom texts must be loaded first. File names
    // are appended below without a separator.
    const WideString wsDataRoot = MakeDataRoot(settings.m_Folders.m_CommonDataFolder, wsProductName);
    CreateDirectoryPath(wsDataRoot);

    CServerParamsStorage storage;
    storage.m_wsMainFile = wsDataRoot + SERVER_PARAMETERS_FILE_NAME;
    storage.m_wsBackupFile = wsDataRoot + SERVER_PARAMETERS_BACKUP_FILE_NAME;
    // A seed given with the password is taken as a start takes it: into a
    // folder that no start has written settings into yet.
    if (!settings.m_SettingsFile.empty() && !storage.SeedMainFile(ToUtf16(settings.m_SettingsFile)))
        std::fprintf(stderr, "The settings file %s was not used (settings of a start exist, or it is no settings "
                     "file).\n", settings.m_SettingsFile.c_str());
    // Comes after the seed, so that the password goes into the seeded settings. The result is kept
    // in a variable so that the wipe below also runs when the save failed.
    const bool bStored = storage.SetAdminPasswordAndSave(password);
    // The text leaves memory before the process does.
    std::fill(password.begin(), password.end(), '\0');
    if (!bStored)
    {
        std::fprintf(stderr, "The administrator password could not be stored in %s.\n",
                     ToUtf8(storage.m_wsMainFile).c_str());
        return 1;
    }
    std::fprintf(stdout, "Administrator password stored in %s.\n", ToUtf8(storage.m_wsMainFile).c_str());
    return 0;
}
