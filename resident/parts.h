// The parts of the stack a test may replace: the link that carries the
// interface's frames (a fake one records and injects frames) and the clock
// of the stack's own timers.
#pragma once

#include "deadline.h"
#include "link.h"

namespace resident {

struct Parts {
  LinkMaker link = links::make;
  const TimeSource* time = nullptr;  // the host's steady clock; must outlive the stack
};

class Stack;
// After a test moved the clock it gave the stack (takes the CPU).
void time_moved(Stack& s);

}  // namespace resident
