#pragma once
// The TLS targets' session: the secure session tests' in-memory connection
// below it, and a fixed test identity (fuzz/data/: a test CA, a certificate
// for localhost it issued and that certificate's key), so that a recorded
// handshake stays valid as seed input and the fuzzer gets past the
// certificate check.

#include "fuzz/FuzzSupport.h"
#include "security/tests/TlsTestSupport.h"

#include <string>

namespace fuzztls
{
inline std::string DataPath(const char* szName)
{
    return std::string(VELVANE_SOURCE_DIR) + "/fuzz/data/" + szName;
}

// Installs the identity once per process.
inline void UseFuzzIdentity()
{
    static const bool s_bReady = [] {
        const std::string strCertificate = tlstest::Base64(tlstest::ReadFile(DataPath("tls-server-cert.der")));
        const std::string strKey = tlstest::Base64(tlstest::ReadFile(DataPath("tls-server-key.der")));
        if (strCertificate.empty() || strKey.empty())
            return false;
        SetServerCertificateText(strCertificate.c_str());
        SetServerPrivateKeyText(strKey.c_str());
        return true;
    }();
    FUZZ_CHECK(s_bReady);
}

// Feeds the peer's bytes to a session in the role, in chunks of the given
// size (0: as they come), and lets it read until nothing moves. Random bytes
// never complete a handshake: the peer's Finished depends on this side's
// fresh random.
inline void RunSession(bool bServer, int iChunk, std::string_view svPeerBytes)
{
    UseFuzzIdentity();
    tlstest::CMemoryConnection inner;
    inner.SetKeepSent(false);
    inner.SetChunk(iChunk);
    CStdSecureSession* pSession = tlstest::NewSession(bServer, &inner, nullptr);
    if (!bServer)
    {
        pSession->SetExpectedHostName("localhost");
        pSession->SetTrustStorePath(DataPath("tls-ca.pem").c_str());
        // The client speaks first.
        pSession->Send(nullptr, 0, nullptr);
    }
    inner.Deliver(svPeerBytes.data(), (int)svPeerBytes.size());
    for (int i = 0; i < 256 && inner.InputSize() > 0; ++i)
    {
        const size_t uiBefore = inner.InputSize();
        pSession->GetReadQueueState();
        char buffer[1024];
        const int iReceived = pSession->Receive(buffer, sizeof(buffer));
        FUZZ_CHECK(iReceived <= (int)sizeof(buffer));
        if (inner.InputSize() == uiBefore && iReceived <= 0)
            break;
    }
    if (pSession->GetReadState() == TLS_READ_STOPPED)
        FUZZ_CHECK(pSession->GetSessionState() == TLS_SESSION_FAILED);
    FUZZ_CHECK(!pSession->IsEstablished());
    char szDescription[64];
    pSession->GetSecurityDescription(szDescription, sizeof(szDescription));
    FUZZ_CHECK(strlen(szDescription) <= 50);
    pSession->Release();
}
} // namespace fuzztls
