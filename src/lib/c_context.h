#pragma once
// The C header's opaque context type is the core's context. Kept in a header of its own so that
// tests holding a C pointer can reach the core (for example, to open a scripted test task).

#include "context/context.h"
#include "sarvik.h"

struct SarvikContext final : sarvik::SarvikContext {
  using sarvik::SarvikContext::SarvikContext;
};
