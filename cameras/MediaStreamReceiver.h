#pragma once
// The camera side of a server-side device: one receiver per media input
// stream pulls media from a network camera on a thread of its own and hands
// it to the device, and a camera engine steers pan, tilt and zoom. The
// camera protocols come with their own change; until then a receiver keeps
// its settings and state but never starts receiving.

#include "foundation/MutualExclusion.h"

#include <atomic>
#include <cstdint>
#include <string>

class IMediaDataHandler;
class INetworkConnectionsProvider;
class IXMLLogger;
struct SCameraMove;
struct SCameraZoom;
struct SCameraFocus;
struct SCameraIris;

// Results of the engine operations.
constexpr int32_t CAMERA_ENGINE_SUCCESS = 0;
constexpr int32_t CAMERA_ENGINE_BAD_REQUEST = 2;
constexpr int32_t CAMERA_ENGINE_NOT_SENT = 3;

// A PTZ protocol; a time of 0 stops a movement, a positive time stops it
// after that many milliseconds.
class ICameraEngineProtocol
{
public:
    virtual void Destroy() = 0;
    virtual int32_t Move(const SCameraMove& move) = 0;
    virtual int32_t Zoom(const SCameraZoom& zoom) = 0;
    virtual int32_t Focus(const SCameraFocus& focus) = 0;
    virtual int32_t Iris(const SCameraIris& iris) = 0;
    virtual int32_t StoreLocation(int32_t iAddress, int32_t iLocation, const std::string& name) = 0;
    virtual int32_t GoToStoredLocation(int32_t iAddress, int32_t iLocation) = 0;
    virtual int32_t ShowMenu(int32_t iAddress) = 0;
    virtual int32_t GoToPreset(int32_t iAddress, int32_t iNumber) = 0;
    virtual int32_t GetNumberOfSpecialPresets() = 0;

protected:
    virtual ~ICameraEngineProtocol() = default;
};

// Media kinds of a receiver's active mask.
constexpr uint32_t RECEIVER_KIND_VIDEO = 1;
constexpr uint32_t RECEIVER_KIND_AUDIO = 2;

class CMediaStreamReceiver
{
public:
    explicit CMediaStreamReceiver(IMediaDataHandler* pHandler) : m_pHandler(pHandler) {}
    CMediaStreamReceiver(const CMediaStreamReceiver&) = delete;
    CMediaStreamReceiver& operator=(const CMediaStreamReceiver&) = delete;

    // Set before the receiver starts. The password is kept for the camera
    // and never logged.
    void SetCamera(const std::string& address, const std::string& user, const std::string& password);
    void SetMediaDataHandler(IMediaDataHandler* pHandler) { m_pHandler = pHandler; }
    void SetNetworkProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    void SetOutputChannelIndex(int32_t iIndex) { m_iOutputChannelIndex = iIndex; }
    int32_t GetOutputChannelIndex() const { return m_iOutputChannelIndex; }

    // False: receiving from cameras is not part of this build.
    bool StartStreamAcquisitionThread();
    // Removes the kinds from the active mask; streaming stops with the last.
    void Stop(uint32_t uiKinds);
    void Terminate();

    // False (nothing stored) for algorithm 0 or any value below 1.
    bool SetVideoEncoderParameters(int32_t iAlgorithm, int32_t iWidth, int32_t iHeight, int32_t iBitrate,
                                   int32_t iFrameRate);
    bool SetAudioEncoderParameters(int32_t iAlgorithm, int32_t iSampleRate, int32_t iBitrate);

    bool IsVariableRate() const { return m_bVariableRate; }
    uint32_t GetActiveKinds() const { return m_uiActiveKinds.load(); }
    ICameraEngineProtocol* GetCameraEngine() const { return nullptr; }

private:
    struct SVideoParameters
    {
        int32_t iAlgorithm = 0, iWidth = 0, iHeight = 0, iBitrate = 0, iFrameRate = 0;
    };
    struct SAudioParameters
    {
        int32_t iAlgorithm = 0, iSampleRate = 0, iBitrate = 0;
    };

    IMediaDataHandler* m_pHandler;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    IXMLLogger* m_pLogger = nullptr;
    std::string m_strAddress;
    std::string m_strUser;
    std::string m_strPassword;
    int32_t m_iOutputChannelIndex = 0;
    bool m_bVariableRate = false;
    std::atomic<uint32_t> m_uiActiveKinds{0}; // set by streaming
    CMutualExclusion m_Mutex; // the parameters
    SVideoParameters m_Video;
    SAudioParameters m_Audio;
};
