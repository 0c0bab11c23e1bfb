/*
 * Holds the settings and state of one camera receiver. The address, credentials and encoder
 * parameters are written under one mutex, while the mask of active media kinds is an atomic that
 * Stop and Terminate change without it. The encoder setters check their arguments before they
 * lock, so a refused call leaves the previously stored set as it was.
 */
#include "cameras/MediaStreamReceiver.h"

#include "foundation/TraceFrame.h"

void CMediaStreamReceiver::SetCamera(const std::string& address, const std::string& user, const std::string& password)
{
    TRACE_FRAME("MSR::SC");
    CMutualExclusionLock lock(m_Mutex);
    m_strAddress = address;
    m_strUser = user;
    m_strPassword = password;
}

bool CMediaStreamReceiver::StartStreamAcquisitionThread()
{
    TRACE_FRAME("MSR::SSAT");
    return false;
}

void CMediaStreamReceiver::Stop(uint32_t uiKinds)
{
    TRACE_FRAME("MSR::Stop");
    // One atomic step, so concurrent calls for different kinds can't undo each other: a mask of 3
    // stopped with 1 leaves 2.
    m_uiActiveKinds.fetch_and(~uiKinds);
}

void CMediaStreamReceiver::Terminate()
{
    TRACE_FRAME("MSR::T");
    m_uiActiveKinds.store(0);
}

bool CMediaStreamReceiver::SetVideoEncoderParameters(int32_t iAlgorithm, int32_t iWidth, int32_t iHeight,
                                                     int32_t iBitrate, int32_t iFrameRate)
{
    TRACE_FRAME("MSR::SVEP");
    if (iAlgorithm == 0 || iWidth < 1 || iHeight < 1 || iBitrate < 1 || iFrameRate < 1)
        return false;
    CMutualExclusionLock lock(m_Mutex);
    m_Video = {iAlgorithm, iWidth, iHeight, iBitrate, iFrameRate};
    return true;
}

bool CMediaStreamReceiver::SetAudioEncoderParameters(int32_t iAlgorithm, int32_t iSampleRate, int32_t iBitrate)
{
    TRACE_FRAME("MSR::SAEP");
    if (iAlgorithm == 0 || iSampleRate < 1 || iBitrate < 1)
        return false;
    CMutualExclusionLock lock(m_Mutex);
    m_Audio = {iAlgorithm, iSampleRate, iBitrate};
    // A receiver that streams restarts with them: none streams in this build.
    return true;
}
