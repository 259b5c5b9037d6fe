/*
** Octave's side of an interrupt. Its SIGINT handler counts a pending
** interrupt in octave_interrupt_state, and the interpreter acts on it at
** its next check. Reading the count, and leaving it as it is, lets a long
** wait in the serial layer end early while Octave still stops the script
** as after any Ctrl-C once the call has returned.
*/
#include "posix/hostlink.h"

#include <octave-config.h>
#include <quit.h>

namespace {

bool octaveInterruptPending() { return octave_interrupt_state > 0; }

/* Registered as the module loads, before any call can wait. */
struct RegisterAtLoad {
  RegisterAtLoad() { ubx::setInterruptCheck(octaveInterruptPending); }
} registerAtLoad;

} // namespace
