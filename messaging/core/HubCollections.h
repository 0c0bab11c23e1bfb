#pragma once
// The collections the hub owns, from the libraries below it. Included by the
// hub's source files only: the hub's header names them by declaration.

#include "devices/CaptureDevices.h"
#include "live/LiveCollections.h"
#include "live/MonitorHandlersVector.h"
#include "push/PushMessaging.h"
#include "storage/RecordingStorage.h"
#include "transfer/FileTransfer.h"
#include "web/core/WebServerExtensions.h"
