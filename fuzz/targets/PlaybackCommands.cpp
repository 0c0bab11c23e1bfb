// Playback commands of two viewers against recordings of the server's
// storage, as the hub hands them over after reading them: "demo" may play
// every device, "guest" only device 13. The input is steps of a fixed
// layout: requester and command byte (bit 7: guest; bits 0-3 pick one of the
// playback commands), playback id byte, then 32-bit position and time, a
// speed byte, a frame rate byte, channel bytes, a flags byte, a folder byte
// and a name byte (picking a folder and name of the storage, or with the top
// bit a text of the input up to the next zero byte), and a 16-bit time step
// in tenths of a second. Beyond "no crash": guest never gets a playback of
// a recording of device 12, the agents stay under their cap, and every
// packet the agents send belongs to a playback they announced.

#include "foundation/OSFunctions.h"
#include "fuzz/FuzzSupport.h"
#include "messaging/context/tests/ContextTestSupport.h"
#include "records/CaptureDeviceCommand.h"
#include "transfer/PlaybackAgent.h"
#include "transfer/PlaybackAgentsCollection.h"
#include "transfer/tests/PlaybackTestSupport.h"

#include <set>
#include <string>

using namespace PlaybackTest;

namespace
{
constexpr int32_t kCommands[] = {
    PLAYBACK_COMMAND_INITIALIZE, PLAYBACK_COMMAND_CLOSE,     PLAYBACK_COMMAND_START,          PLAYBACK_COMMAND_STOP,
    PLAYBACK_COMMAND_SET_POSITION, PLAYBACK_COMMAND_PAUSE,   PLAYBACK_COMMAND_SET_ALIVE,      PLAYBACK_COMMAND_SET_FRAME_RATE,
    PLAYBACK_COMMAND_SET_SPEED,  PLAYBACK_COMMAND_NEXT_FILE, PLAYBACK_COMMAND_SET_TIME,       PLAYBACK_COMMAND_RESEND,
    PLAYBACK_COMMAND_ABSTRACT,   PLAYBACK_COMMAND_INITIALIZE, PLAYBACK_COMMAND_START,         PLAYBACK_COMMAND_SET_ALIVE};
const char16_t* const kFolders[] = {u"2026/03 March/01", u"2026/03 March", u"", u"../2026/03 March/01",
                                    u"2026/03 March/01/..", u"/etc", u"2026\\03 March\\01", u"2026/03 March/02"};
const char16_t* const kNames[] = {u"rec", u"other", u"short", u"missing", u"../rec", u"rec.mif", u"", u"rec/.."};

CTempRoot& Root()
{
    static CTempRoot* s_pRoot = []
    {
        auto* pRoot = new CTempRoot();
        FUZZ_CHECK(!pRoot->m_strRoot.empty());
        std::string media;
        std::vector<SFixtureRecord> records;
        // 20 s of frames, 2 a second, of devices 12 and 13.
        MakeFrames(std::vector<uint32_t>(40, 50), 500000, media, records);
        pRoot->Write("2026/03 March/01/rec.mfd", Description(12, "2026/03/01 10:00:00", 8000, 2, 0));
        pRoot->Write("2026/03 March/01/rec.mif", IndexV2(records));
        pRoot->Write("2026/03 March/01/rec.bin", media);
        pRoot->Write("2026/03 March/01/other.mfd", Description(13, "2026/03/01 11:00:00", 8000, 2, 0));
        pRoot->Write("2026/03 March/01/other.mif", IndexV2(records));
        pRoot->Write("2026/03 March/01/other.bin", media);
        // A set whose index names more than its media file holds.
        pRoot->Write("2026/03 March/01/short.mfd", Description(13, "2026/03/01 12:00:00", 8000, 2, 0));
        pRoot->Write("2026/03 March/01/short.mif", IndexV2(records));
        pRoot->Write("2026/03 March/01/short.bin", media.substr(0, 333));
        uint64_t ullStart = 0;
        SDateTime start{2026, 3, 1, 10, 0, 0};
        LocalDateTimeToFileTime(ullStart, start);
        const uint64_t ullEnd = ullStart + 20ull * 10000000;
        SetFileTimes(ToUtf16(pRoot->Path("2026/03 March/01/rec.mif")), &ullStart, nullptr, &ullEnd);
        static std::string s_strRemove = pRoot->m_strRoot;
        atexit([] { std::filesystem::remove_all(s_strRemove); });
        return pRoot;
    }();
    return *s_pRoot;
}

WideString Pick(CFuzzInput& input, const char16_t* const* pChoices, size_t uiCount)
{
    const uint8_t byChoice = input.TakeByte();
    if (byChoice & 0x80)
        return ToUtf16(std::string(input.TakeField()));
    return pChoices[byChoice % uiCount];
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 4096)
        return 0;
    CTempRoot& root = Root();
    CFuzzInput input(pData, uiSize);
    CPlaybackHub hub;
    hub.m_Configuration.m_wsRootDirectory = ToUtf16(root.m_strRoot);
    CVirtualTime time(hub.m_StorageScheduler, hub.m_SendingScheduler);
    CTextsLogger logger;
    int iViewerA = 0, iViewerB = 0;
    const SPlaybackRequester demo{&iViewerA, u"demo", nullptr};
    const SPlaybackRequester guest{&iViewerB, u"guest", [](int32_t iDeviceID) { return iDeviceID == 13; }};
    std::set<int32_t> announced;
    {
        CPlaybackAgentsCollection agents;
        agents.SetProtocolManagement(&hub);
        agents.SetLogger(&logger);
        agents.SetMaxAgents(4);
        for (int iStep = 0; iStep < 64 && !input.IsEmpty(); ++iStep)
        {
            const uint8_t bySelector = input.TakeByte();
            const bool bGuest = bySelector & 0x80;
            SCaptureDeviceCommand command;
            command.Type = kCommands[bySelector & 15];
            command.DeviceID = 12;
            command.MonitorsChain = u"7,9";
            command.MachineRole = 2;
            command.Index = input.TakeByte() % 8;
            command.Position = static_cast<int32_t>(input.TakeUInt32());
            command.Time = static_cast<int32_t>(input.TakeUInt32());
            command.PlaybackSpeed = static_cast<int8_t>(input.TakeByte()) / 8.0;
            command.FrameRate = input.TakeByte();
            command.VideoChannel = static_cast<int8_t>(input.TakeByte());
            command.AudioChannel = static_cast<int8_t>(input.TakeByte());
            const uint8_t byFlags = input.TakeByte();
            command.ResetBuffer = byFlags & 1;
            command.SendLocations = byFlags & 2;
            command.StorageSource = (byFlags >> 2) & 3;
            command.CommandIndex = byFlags >> 4;
            command.Directory = Pick(input, kFolders, std::size(kFolders));
            command.Name = Pick(input, kNames, std::size(kNames));
            if (byFlags & 0x80)
                command.TimeText = u"2026/03/01 10:00:05";
            const size_t uiMessages = hub.m_Messages.size();
            agents.HandlePlaybackCommand(command, bGuest ? guest : demo);
            for (size_t i = uiMessages; i < hub.m_Messages.size(); ++i)
            {
                const SMonitorMessage& message = hub.m_Messages[i];
                if (message.Type != mmtPlaybackInitialization)
                    continue;
                announced.insert(message.Index);
                if (!bGuest)
                    continue;
                if (CPlaybackAgent* pAgent = agents.GetAgent(message.Index))
                {
                    FUZZ_CHECK(pAgent->GetDescriptionDeviceID() == 13);
                    pAgent->Release();
                }
            }
            FUZZ_CHECK(agents.GetAgentsCount() <= 4);
            time.RunFor(static_cast<int64_t>(input.TakeUInt16()) * 100000);
            for (const SSentPiece& piece : hub.TakePieces())
                FUZZ_CHECK(announced.count(piece.m_iPlaybackID) == 1);
        }
        agents.ReleaseAll();
        time.RunFor(120000000);
    }
    return 0;
}
