/*
** Octave's side of an interrupt. Its SIGINT handler counts a pending
** interrupt in octave_interrupt_state, and the interpreter acts on it at
** its next check. Reading the count, and leaving it as it is, lets a long
** wait in the serial layer end early while Octave still stops the script
** as after any Ctrl-C once the call has returned.
*/
#include "posix/internal.h"

#include <octave-config.h>
#include <quit.h>

namespace ubx {

bool hostInterruptPending() { return octave_interrupt_state > 0; }

} // namespace ubx
