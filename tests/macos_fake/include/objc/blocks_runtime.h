// GNUstep's headers look for the blocks runtime here when the compiler has
// blocks; on Debian it is libBlocksRuntime's <Block.h>.
#pragma once
#include <Block.h>
