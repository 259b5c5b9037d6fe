/*
** What a host adapter tells the POSIX layer: the one header of the layer a
** host includes.
*/
#ifndef UBX_HOSTLINK_H
#define UBX_HOSTLINK_H

namespace ubx {

/* Registers the host's check for an interrupt (Ctrl-C) waiting for it, or
** none (null, the default). A write or flush that waits asks it and then
** ends at once with ERROR_OPERATION_ABORTED; the host handles the interrupt
** when the call returns. Only the host's own thread writes, so only its
** waits ask. Register as the module loads, before any call. */
void setInterruptCheck(bool (*pending)());

} // namespace ubx

#endif
