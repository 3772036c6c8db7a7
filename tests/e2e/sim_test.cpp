// devhost end to end against powersim on a pseudo-terminal.
#include <gtest/gtest.h>

#include "e2e/devhost_run.h"

namespace {}  // namespace
