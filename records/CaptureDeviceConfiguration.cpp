/*
 * Answers questions about a capture device's lists, such as its image sizes, audio rates, codecs,
 * ports and PTZ engines, and makes the few edits that keep sizes and codecs from being listed
 * twice. The Find methods turn a key into a list position, and the Get methods that take a
 * position check it before they read the entry. A position stays good only while its list is
 * unchanged. Nothing here takes a lock, so a caller that shares a record must hold its own lock
 * across a Find and the Get that follows.
 */
#include "records/CaptureDeviceConfiguration.h"

#include "foundation/Format.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <cstdlib>

namespace
{
bool Contains(const std::vector<int32_t>& list, int32_t iValue)
{
    return std::find(list.begin(), list.end(), iValue) != list.end();
}
}

// Compares width and height only, so entries that differ just in name or frame rate count as the
// same size. The sides are not swapped: 480x640 does not match a listed 640x480.
int32_t CCaptureDeviceConfiguration::FindImageSize(int32_t iWidth, int32_t iHeight) const
{
    for (size_t i = 0; i < ImageSizes.size(); ++i)
    {
        if (ImageSizes[i].Width == iWidth && ImageSizes[i].Height == iHeight)
            return static_cast<int32_t>(i);
    }
    return -1;
}

bool CCaptureDeviceConfiguration::GetImageSize(int32_t iIndex, WideString& wsName, int32_t& iWidth,
                                               int32_t& iHeight, int32_t& iMaxFrameRate) const
{
    // The check has to come before the cast below, which would turn a negative index into a huge
    // position.
    if (!IsListIndex(ImageSizes, iIndex))
        return false;
    const SImageSize& size = ImageSizes[static_cast<size_t>(iIndex)];
    wsName = size.Name;
    iWidth = size.Width;
    iHeight = size.Height;
    iMaxFrameRate = size.MaxVideoFrameRate;
    return true;
}

bool CCaptureDeviceConfiguration::GetMaxImageSize(int32_t& iWidth, int32_t& iHeight, int32_t& iFrameRate) const
{
    TRACE_FRAME("CDC::GMIS");
    if (ImageSizes.empty())
        return false;
    int32_t iMaxWidth = ImageSizes[0].Width;
    int32_t iMaxHeight = ImageSizes[0].Height;
    int32_t iMaxRate = ImageSizes[0].MaxVideoFrameRate;
    // The maxima may come from different entries: 640x480 at 30 and 480x720 at 15 give 640x720 at
    // 30, a size that is not in the list. With vrYes the result becomes 720x720; vrViewerOnly
    // leaves it at 640x720.
    for (const SImageSize& size : ImageSizes)
    {
        iMaxWidth = std::max(iMaxWidth, size.Width);
        iMaxHeight = std::max(iMaxHeight, size.Height);
        iMaxRate = std::max(iMaxRate, size.MaxVideoFrameRate);
    }
    // A rotating device may turn any size on its side.
    if (VideoRotation == vrYes)
        iMaxWidth = iMaxHeight = std::max(iMaxWidth, iMaxHeight);
    iWidth = iMaxWidth;
    iHeight = iMaxHeight;
    iFrameRate = iMaxRate;
    return true;
}

bool CCaptureDeviceConfiguration::GetMinImageSize(int32_t& iWidth, int32_t& iHeight) const
{
    TRACE_FRAME("CDC::GMNIS");
    if (ImageSizes.empty())
        return false;
    // The search starts from the first entry because a start at 0 would beat any positive size.
    // Width and height are taken separately, so 640x480 and 480x720 give 480x480, and
    // VideoRotation plays no part here.
    int32_t iMinWidth = ImageSizes[0].Width;
    int32_t iMinHeight = ImageSizes[0].Height;
    for (const SImageSize& size : ImageSizes)
    {
        iMinWidth = std::min(iMinWidth, size.Width);
        iMinHeight = std::min(iMinHeight, size.Height);
    }
    iWidth = iMinWidth;
    iHeight = iMinHeight;
    return true;
}

// A default that matches a listed width and height stays as it is, even when its name or frame
// rate differs from the entry. With an empty list there is nothing to choose from and the default
// is kept.
void CCaptureDeviceConfiguration::ValidateDefaultImageSize()
{
    TRACE_FRAME("CDC::VDIS");
    if (ImageSizes.empty() || FindImageSize(DefaultImageSize.Width, DefaultImageSize.Height) >= 0)
        return;
    // Copies the whole entry, so the name and frame rate change together with the size.
    DefaultImageSize = ImageSizes[0];
}

void CCaptureDeviceConfiguration::AddImageSize(const char16_t* wszName, int32_t iWidth, int32_t iHeight,
                                               int32_t iMaxFrameRate, bool& bChanged)
{
    TRACE_FRAME("CDC::AIS");
    TRACE_WATCH(iWidth);
    TRACE_WATCH(iHeight);
    TRACE_WATCH(iMaxFrameRate);
    int32_t iIndex = FindImageSize(iWidth, iHeight);
    // A listed size keeps its name, and its rate can only rise: with 1280x720 listed at 15, adding
    // it at 30 raises the entry to 30, and adding it at 10 changes nothing. Because bChanged is
    // only ever set, one flag can gather the result of several calls.
    if (iIndex >= 0)
    {
        SImageSize& size = ImageSizes[static_cast<size_t>(iIndex)];
        if (size.MaxVideoFrameRate < iMaxFrameRate)
        {
            size.MaxVideoFrameRate = iMaxFrameRate;
            bChanged = true;
        }
        return;
    }
    SImageSize size;
    // The pointer is tested before the first character is read, so a null name and an empty one
    // both lead to the generated name.
    if (wszName && *wszName)
    {
        size.Name = wszName;
    }
    else
    {
        // Two 32-bit numbers of at most 11 characters each, the "x" and the terminator need 24
        // characters, so 50 hold any size.
        char16_t wszSizeName[50];
        FormatWideText(wszSizeName, 50, u"%dx%d", iWidth, iHeight);
        size.Name = wszSizeName;
    }
    size.Width = iWidth;
    size.Height = iHeight;
    size.MaxVideoFrameRate = iMaxFrameRate;
    ImageSizes.push_back(std::move(size));
    bChanged = true;
}

int32_t CCaptureDeviceConfiguration::FindAudioSampleRate(int32_t iRate) const
{
    auto it = std::find(AudioSampleRates.begin(), AudioSampleRates.end(), iRate);
    return it == AudioSampleRates.end() ? -1 : static_cast<int32_t>(it - AudioSampleRates.begin());
}

int32_t CCaptureDeviceConfiguration::GetNearestAudioSampleRate(int32_t iRate) const
{
    TRACE_FRAME("CDC::GNASR");
    TRACE_WATCH(iRate);
    if (AudioSampleRates.empty())
        return iRate;
    int32_t iNearest = AudioSampleRates[0];
    // Differences in 64 bits: rates from a peer may lie anywhere in 32 bits.
    int64_t llBest = std::llabs(static_cast<int64_t>(iNearest) - iRate);
    // Only a strictly smaller difference replaces the choice. For 12000 with 8000 and 16000
    // listed, both lie 4000 away and 8000, the earlier, stays.
    for (int32_t iListed : AudioSampleRates)
    {
        int64_t llDifference = std::llabs(static_cast<int64_t>(iListed) - iRate);
        if (llDifference < llBest)
        {
            llBest = llDifference;
            iNearest = iListed;
        }
    }
    return iNearest;
}

// The fallback rates go to the caller only and are not stored: with an empty list,
// FindAudioSampleRate(22050) still gives -1.
void CCaptureDeviceConfiguration::GetAudioSampleRates(std::vector<int32_t>& rates) const
{
    if (AudioSampleRates.empty())
        rates = {11025, 22050, 44100};
    else
        rates = AudioSampleRates;
}

bool CCaptureDeviceConfiguration::HasVideoCompressionAlgorithm(int32_t iCode) const
{
    return Contains(VideoCompressionAlgorithms, iCode);
}

bool CCaptureDeviceConfiguration::HasAudioCompressionAlgorithm(int32_t iCode) const
{
    return Contains(AudioCompressionAlgorithms, iCode);
}

// New codes go to the end, so the positions of the codes already listed do not move.
void CCaptureDeviceConfiguration::AddCompressionAlgorithm(std::vector<int32_t>& list, int32_t iCode, bool& bChanged)
{
    TRACE_FRAME("CDC::ACA");
    TRACE_WATCH(iCode);
    if (Contains(list, iCode))
        return;
    list.push_back(iCode);
    bChanged = true;
}

bool CCaptureDeviceConfiguration::GetInputPortDefaultValue(int32_t iIndex, int32_t& iValue) const
{
    if (!IsListIndex(InputPorts, iIndex))
        return false;
    iValue = InputPorts[static_cast<size_t>(iIndex)].DefaultValue;
    return true;
}

bool CCaptureDeviceConfiguration::GetInputPortVideoChannels(int32_t iIndex, std::set<int32_t>& channels) const
{
    return GetInputPortChannels(iIndex, &SInputPortDescription::VideoChannels, channels);
}

bool CCaptureDeviceConfiguration::GetInputPortAudioChannels(int32_t iIndex, std::set<int32_t>& channels) const
{
    return GetInputPortChannels(iIndex, &SInputPortDescription::AudioChannels, channels);
}

// Serves both the video and the audio variant; the member pointer picks which list of the port is
// read.
bool CCaptureDeviceConfiguration::GetInputPortChannels(int32_t iIndex,
                                                       std::vector<int32_t> SInputPortDescription::*pChannels,
                                                       std::set<int32_t>& channels) const
{
    if (!IsListIndex(InputPorts, iIndex))
        return false;
    const std::vector<int32_t>& list = InputPorts[static_cast<size_t>(iIndex)].*pChannels;
    // Replaces what the caller's set held. Repeats collapse and the order becomes ascending: a
    // list of 3, 1, 3 gives 1, 3.
    channels = std::set<int32_t>(list.begin(), list.end());
    return true;
}

bool CCaptureDeviceConfiguration::GetOutputPortDefaultValue(int32_t iIndex, int32_t& iValue) const
{
    if (!IsListIndex(OutputPorts, iIndex))
        return false;
    iValue = OutputPorts[static_cast<size_t>(iIndex)].DefaultValue;
    return true;
}

bool CCaptureDeviceConfiguration::GetOutputPortPulseTime(int32_t iIndex, int32_t& iValue) const
{
    if (!IsListIndex(OutputPorts, iIndex))
        return false;
    iValue = OutputPorts[static_cast<size_t>(iIndex)].PulseTimeMS;
    return true;
}

// The first engine with the channel wins. An engine whose VideoChannel still has its default
// matches a search for -1.
int32_t CCaptureDeviceConfiguration::FindPtzEngineForVideoChannel(int32_t iVideoChannel) const
{
    for (size_t i = 0; i < PtzEngines.size(); ++i)
    {
        if (PtzEngines[i].VideoChannel == iVideoChannel)
            return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t CCaptureDeviceConfiguration::GetPtzEngineMaxStoredLocations(int32_t iIndex) const
{
    if (!IsListIndex(PtzEngines, iIndex))
        return 0;
    int32_t iMaximum = PtzEngines[static_cast<size_t>(iIndex)].MaxNumberOfPtzStoredLocations;
    // Only a negative limit falls back to the record's own. With a record limit of 64, an engine
    // at -1 gives 64, while an engine at 0 gives 0, the same answer as for a bad index.
    return iMaximum < 0 ? MaxNumberOfPtzStoredLocations : iMaximum;
}

int32_t CCaptureDeviceConfiguration::FindWebInterface(const WideString& wsName) const
{
    for (size_t i = 0; i < WebInterfaces.size(); ++i)
    {
        if (WebInterfaces[i].Name == wsName)
            return static_cast<int32_t>(i);
    }
    return -1;
}

bool CCaptureDeviceConfiguration::GetWebInterfaceAccessLevel(int32_t iIndex, int32_t& iLevel) const
{
    if (!IsListIndex(WebInterfaces, iIndex))
        return false;
    iLevel = WebInterfaces[static_cast<size_t>(iIndex)].DeviceAccessLevel;
    return true;
}

bool CCaptureDeviceConfiguration::RemovePasswords()
{
    TRACE_FRAME("CDC::RP");
    // Has to be worked out before the two strings are cleared, or the result would always be
    // false.
    bool bHadPassword = !Password.empty() || !SMSCommandAuthCode.empty();
    Password.clear();
    SMSCommandAuthCode.clear();
    return bHadPassword;
}
