// A settings document as the store reads it from its file or an upload,
// every owner of a part attached. What the store writes after reading it
// reads back and writes the same text again, but for the private key's
// encryption, which is fresh each time: there the key read back is the same.

#include "foundation/logging/LoggingParameters.h"
#include "fuzz/FuzzSupport.h"
#include "platform/MachineSecret.h"
#include "records/AccessPermissionTables.h"
#include "records/SoftwareUpdates.h"
#include "storage/config/MediaRecorderConfiguration.h"
#include "web/admin/ServerParamsStorage.h"

#include <filesystem>
#include <string>

namespace
{
// A store with its own owners; the text it writes after parsing the root,
// empty when the root is no settings document.
struct SStore
{
    SStore()
    {
        m_Storage.m_pRecorderConfiguration = &m_Recorder;
        m_Storage.m_pSoftwareUpdatesConfiguration = &m_Updates;
        m_Storage.m_pAccessPermissionTables = &m_Tables;
        m_Storage.m_pLoggingParameters = &m_Logging;
    }
    std::string Round(CXMLElement root)
    {
        std::string sText;
        if (!m_Storage.ParseDocument(root))
            return sText;
        FUZZ_CHECK(m_Storage.SaveToText(sText));
        FUZZ_CHECK(!sText.empty());
        return sText;
    }

    CMediaRecorderConfiguration m_Recorder;
    CSoftwareUpdatesConfiguration m_Updates;
    CAccessPermissionTables m_Tables;
    SLoggingParameters m_Logging;
    CServerParamsStorage m_Storage;
};

// The text and the private key it gave after one more round.
std::string RoundOfText(const std::string& sText, WideString& wsPrivateKey)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(sText.data(), (int32_t)sText.size());
    FUZZ_CHECK(root.IsValid());
    SStore store;
    std::string sWritten = store.Round(root);
    wsPrivateKey = store.m_Storage.m_AdminSettings.m_wsPrivateKey;
    return sWritten;
}

// The text with the encrypted private key left out.
std::string WithoutKey(const std::string& sText)
{
    const std::string sOpen = "<kzt:PrivateKey";
    const size_t uiOpen = sText.find(sOpen);
    if (uiOpen == std::string::npos)
        return sText;
    const size_t uiStart = sText.find('>', uiOpen);
    const size_t uiEnd = sText.find("</kzt:PrivateKey>", uiOpen);
    if (uiStart == std::string::npos || uiEnd == std::string::npos || uiEnd < uiStart)
        return sText;
    return sText.substr(0, uiStart + 1) + sText.substr(uiEnd);
}

// Private keys are written encrypted under the machine's secret: one made
// for this process in a folder of its own.
void UseOwnMachineSecret()
{
    static const bool bDone = []
    {
        char szFolder[] = "/tmp/velvane-fuzz-secret-XXXXXX";
        FUZZ_CHECK(mkdtemp(szFolder));
        static std::string sPath = std::string(szFolder) + "/machine-secret";
        SetMachineSecretPath(sPath.c_str());
        atexit([] { std::filesystem::remove_all(std::filesystem::path(sPath).parent_path()); });
        return true;
    }();
    (void)bDone;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    UseOwnMachineSecret();
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(reinterpret_cast<const char*>(pData), (int32_t)uiSize);
    if (!root.IsValid())
        return 0;
    SStore store;
    const std::string sFirst = store.Round(root);
    if (sFirst.empty())
        return 0;
    WideString wsSecondKey, wsThirdKey;
    const std::string sSecond = RoundOfText(sFirst, wsSecondKey);
    const std::string sThird = RoundOfText(sSecond, wsThirdKey);
    if (WithoutKey(sThird) != WithoutKey(sSecond))
        fprintf(stderr, "second: %s\nthird:  %s\n", sSecond.c_str(), sThird.c_str());
    FUZZ_CHECK(WithoutKey(sThird) == WithoutKey(sSecond));
    FUZZ_CHECK(wsThirdKey == wsSecondKey);
    return 0;
}
