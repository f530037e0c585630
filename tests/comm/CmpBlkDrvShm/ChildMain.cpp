// The tests of this binary start children of their own: main runs a child's
// body when this process is one, and the tests otherwise.
#include "support/SelfChild.h"

RTS_SELF_CHILD_MAIN()
