/*
 * Hands out a fixed-size secret that is kept in a file and cached in memory. The first request
 * reads the file. If it does not exist, random bytes are written to a new one, and if another
 * process creates it first, that process's file is read instead. Later requests copy the cached
 * bytes until the path is changed. One mutex guards the path, the cache and the loaded flag, and
 * is held through the file work, so threads of one process cannot load or create at the same time.
 */
#include "platform/MachineSecret.h"

#include "platform/SystemInfo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::mutex g_SecretMutex;
std::string g_strSecretPath = "/var/lib/velvane/machine-secret";
uint8_t g_Secret[MACHINE_SECRET_SIZE];
bool g_bSecretLoaded = false;

// Succeeds only when the file holds exactly uiCount bytes. A shorter or longer one gives EINVAL,
// which the caller does not treat as a missing file, so it is never replaced.
bool ReadExactly(int iFile, uint8_t* pBuffer, size_t uiCount, int* piError)
{
    size_t uiDone = 0;
    while (uiDone < uiCount)
    {
        const ssize_t iGot = read(iFile, pBuffer + uiDone, uiCount - uiDone);
        if (iGot < 0 && errno == EINTR)
            continue;
        if (iGot <= 0)
        {
            *piError = iGot < 0 ? errno : EINVAL;
            return false;
        }
        uiDone += static_cast<size_t>(iGot);
    }
    // Anything after the secret means the file is not one of ours.
    uint8_t extra = 0;
    ssize_t iMore = 0;
    do
        iMore = read(iFile, &extra, 1);
    while (iMore < 0 && errno == EINTR);
    if (iMore != 0)
    {
        *piError = iMore < 0 ? errno : EINVAL;
        return false;
    }
    return true;
}

bool ReadSecret(const std::string& strPath, uint8_t* pSecret, int* piError)
{
    int iFile = -1;
    do
        iFile = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    while (iFile < 0 && errno == EINTR);
    if (iFile < 0)
    {
        *piError = errno;
        return false;
    }
    const bool bRead = ReadExactly(iFile, pSecret, MACHINE_SECRET_SIZE, piError);
    close(iFile);
    return bRead;
}

// Makes the file with a fresh secret; EEXIST when another process was first.
bool MakeSecret(const std::string& strPath, uint8_t* pSecret, int* piError)
{
    // Only the last folder is created. For "/var/lib/velvane/machine-secret" that is
    // "/var/lib/velvane", and "/var/lib" must already exist.
    const size_t uiSlash = strPath.rfind('/');
    if (uiSlash != std::string::npos && uiSlash > 0)
    {
        const std::string strFolder = strPath.substr(0, uiSlash);
        if (mkdir(strFolder.c_str(), 0700) != 0 && errno != EEXIST)
        {
            *piError = errno;
            return false;
        }
    }
    if (!PlatformGetRandomBytes(pSecret, MACHINE_SECRET_SIZE, piError))
        return false;
    int iFile = -1;
    do
        iFile = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (iFile < 0 && errno == EINTR);
    if (iFile < 0)
    {
        *piError = errno;
        return false;
    }
    size_t uiDone = 0;
    while (uiDone < MACHINE_SECRET_SIZE)
    {
        const ssize_t iWritten = write(iFile, pSecret + uiDone, MACHINE_SECRET_SIZE - uiDone);
        if (iWritten < 0 && errno == EINTR)
            continue;
        if (iWritten <= 0)
        {
            *piError = iWritten < 0 ? errno : EIO;
            close(iFile);
            // A partial file left behind would fail every later read with EINVAL and, through
            // O_EXCL, block a new one.
            unlink(strPath.c_str());
            return false;
        }
        uiDone += static_cast<size_t>(iWritten);
    }
    if (fsync(iFile) != 0)
    {
        *piError = errno;
        close(iFile);
        unlink(strPath.c_str());
        return false;
    }
    close(iFile);
    return true;
}
}

void SetMachineSecretPath(const char* szPath)
{
    std::lock_guard lock(g_SecretMutex);
    g_strSecretPath = szPath ? szPath : "";
    // The next request loads from the new path.
    g_bSecretLoaded = false;
}

bool PlatformGetMachineSecret(uint8_t* pSecret, int* piError)
{
    std::lock_guard lock(g_SecretMutex);
    int iError = 0;
    if (!g_bSecretLoaded)
    {
        bool bHave = ReadSecret(g_strSecretPath, g_Secret, &iError);
        if (!bHave && iError == ENOENT)
        {
            bHave = MakeSecret(g_strSecretPath, g_Secret, &iError);
            // Another process made it meanwhile: use theirs.
            if (!bHave && iError == EEXIST)
                bHave = ReadSecret(g_strSecretPath, g_Secret, &iError);
        }
        if (!bHave)
        {
            // A failed attempt may have left some bytes here. The flag stays false, so the next
            // call tries again.
            std::memset(g_Secret, 0, sizeof(g_Secret));
            if (piError)
                *piError = iError;
            return false;
        }
        g_bSecretLoaded = true;
    }
    std::memcpy(pSecret, g_Secret, MACHINE_SECRET_SIZE);
    return true;
}
