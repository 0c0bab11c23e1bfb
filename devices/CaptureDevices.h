#pragma once
// The capture-device side as the hub uses it: the interfaces of a device's
// information and of a server-side device, the connected devices' channels
// and their map, the server-side devices' vector and the device command
// queue.

#include "devices/CaptureDeviceChannel.h"
#include "devices/CaptureDeviceChannelsMap.h"
#include "devices/CaptureDeviceHandlersVector.h"
#include "devices/DeviceCommandQueue.h"
#include "devices/DeviceInformation.h"
