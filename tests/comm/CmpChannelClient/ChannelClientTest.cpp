#include "../CmpChannelMgr/ChannelFixture.h"
