#include "foundation/TraceFrame.h"
