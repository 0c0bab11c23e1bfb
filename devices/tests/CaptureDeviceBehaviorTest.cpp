/*
 * Checks that a prepared capture device takes its id from its configuration, declines a default
 * command, reports stopping after Terminate, and is found by its id in a handlers vector.
 */
#include "devices/CaptureDeviceBehavior.h"

#include "foundation/RefCounted.h"

#include <gtest/gtest.h>

TEST(CaptureDeviceBehavior, PreparedDeviceTakesItsIdFromTheConfiguration)
{
    auto* pDevice = new AutoDeleteThreadObjectImpl<CCaptureDeviceBehaviorBase>();
    pDevice->AddRef();
    EXPECT_EQ(pDevice->GetDeviceID(), 0);
    pDevice->GetCaptureDeviceConfiguration()->DeviceID = 12;
    // The configuration needs its id before this call; afterwards the device and its status both
    // answer 12.
    pDevice->PrepareDevice(true);
    EXPECT_EQ(pDevice->GetDeviceID(), 12);
    EXPECT_EQ(pDevice->GetCaptureDeviceStatus()->DeviceID, 12);
    SCaptureDeviceCommand command;
    EXPECT_FALSE(pDevice->HandleCommand(nullptr, command));
    EXPECT_FALSE(pDevice->IsStopping());
    pDevice->Terminate();
    EXPECT_TRUE(pDevice->IsStopping());

    // Devices are kept by the handlers vector with a reference each.
    CCaptureDeviceHandlersVector handlers;
    handlers.Add(pDevice);
    ICaptureDeviceHandler* pFound = nullptr;
    EXPECT_EQ(handlers.FindDevice(12, &pFound), static_cast<ICaptureDeviceHandler*>(pDevice));
    EXPECT_EQ(pFound, static_cast<ICaptureDeviceHandler*>(pDevice));
    EXPECT_EQ(handlers.FindDevice(13, &pFound), nullptr);
    EXPECT_EQ(pFound, static_cast<ICaptureDeviceHandler*>(pDevice)); // untouched when absent
    // Three references stood here: the creator's, the vector's and the one FindDevice put in
    // pFound. The failed lookup of 13 added none, and Clear drops the last.
    EXPECT_EQ(pFound->Release(), 2);
    EXPECT_EQ(pDevice->Release(), 1);
    handlers.Clear();
}
