#pragma once

#include "platform/FileReading.h"
#include "platform/FileWriting.h"
#include "platform/Keyboard.h"
#include "platform/MemoryPages.h"
#include "platform/ModuleReference.h"
#include "platform/ProcessIdentity.h"
#include "platform/RandomBytes.h"
#include "platform/ShownWindowCheck.h"
#include "platform/SocketPeek.h"
#include "platform/ThreadPriority.h"
#include "platform/WindowOwnership.h"
#include "platform/X11Errors.h"
