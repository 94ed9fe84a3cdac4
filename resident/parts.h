// The parts of the stack a test may replace: the link that carries the
// interface's frames (a fake one records and injects frames).
#pragma once

#include "link.h"

namespace resident {

struct Parts {
  LinkMaker link = links::make;
};

}  // namespace resident
