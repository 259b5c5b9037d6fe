/*
** The reader's schedule: how long it pauses after each pass, and how much
** of the driver's queue a pass takes. Pure rules over a few numbers; the
** reader keeps the state and does the waiting.
**
** The poll interval is Init's Sleep (pollIntervalMs), held to
** 0..POLL_MAX_MS: the longest pause. Below it the pause
** follows the line, in three regimes, judged by what the line brought
** since the pass before (the queue, less what that pass left in it):
**
**   quiet or slow  fewer than PASS_SLOW_BYTES: the pause doubles, up to the
**                  interval, so an idle line is looked at once per Sleep;
**   steady         PASS_SLOW_BYTES to PASS_BYTES: the pause holds, so a
**                  line near the target rate does not make it swing;
**   fast           more than PASS_BYTES: the pause shrinks in proportion,
**                  so that the next pass moves about PASS_BYTES, but never
**                  below the floor PAUSE_MIN_MS.
**
** The interval wins over the floor: Sleep 0 never pauses (the reader gives
** up its time slice instead) and Sleep 1 pauses 1 ms whatever the line.
**
** Why passes stay small: what one Getc finds is what arrived since the
** pass before the previous Getc, so a program that takes Getc whenever the
** line has carried at most 14,000 bytes finds at most that plus one pass.
** With passes of about 1 KB the 16383-byte ring keeps some 1.3 KB, a few
** milliseconds at 3 Mbaud, for a Getc or a pass that comes late.
**
** What a pass takes: everything queued while the ring has room for it.
** When it has not, the pass fills the ring and leaves the rest queued for
** after the next Getc, so a Getc or a pass that comes a little late loses
** nothing; millisecond passes alone cannot give that room at 12 Mbaud,
** where a pass and a device's own lumps are each 1 to 2.5 KB. The driver's
** queue is not left to fill: once more than HOLD_BYTES would stay queued,
** bytes must be lost whatever the reader does, and from then until the
** next Getc each pass takes everything, so that the ring keeps the newest
** bytes as it always has when a Getc comes too late.
**
** Except where the line can wait: with XON/XOFF or RTS/CTS (FlowCtl 1 and
** 2) the user asked that nothing be lost, and a driver whose queue fills
** stops the sender (a pseudo-terminal stops its writer the same way). So
** there a full ring takes nothing, however much is queued: the queue fills,
** the line holds the device, and the next Getc, which finds the ring full
** and wakes the reader, lets it resume. Nothing is dropped in those modes.
**
** A wake (a Putc, a Getc that found the ring full, the stop) ends the
** pause at once and counts it as none: the pass it brings is followed by
** the floor whatever it moved, and a line that stays quiet doubles back
** to the interval from there. After a Putc with Sleep 100 the reader looks
** at once, then after 1, 2, 4, ... 64 ms, then every 100 ms again.
**
** The timer: a pause is assumed to last what was asked, give or take a
** millisecond, as the timed waits of Linux do. Where the timer's tick is
** coarser (Windows' default is about 15.6 ms unless a program in the
** session asks for a finer one), short pauses last a tick; the rules see
** only bytes, so the pause sits at the floor and each pass carries what
** one tick lets in (4.7 KB at 3 Mbaud), leaving that much less room.
*/
#include "schedule.h"

DWORD pollInterval(int sleepMs)
{
  if (sleepMs < 0)
    return 0;
  return (DWORD)(sleepMs > POLL_MAX_MS ? POLL_MAX_MS : sleepMs);
}

DWORD pauseAfterPass(DWORD pause, DWORD arrived, DWORD interval)
{
  /* Both held first, so the products below stay small. */
  if (interval > POLL_MAX_MS)
    interval = POLL_MAX_MS;
  if (pause > interval)
    pause = interval;
  if (arrived > PASS_BYTES)
    pause = pause * PASS_BYTES / arrived;
  else if (arrived < PASS_SLOW_BYTES)
    pause *= 2;
  if (pause < PAUSE_MIN_MS)
    pause = PAUSE_MIN_MS;
  return pause > interval ? interval : pause;
}

DWORD pauseAfterWake(void)
{
  return 0;
}

/* queued: what the driver holds; room: what the ring takes before it
** would overwrite; overwritten: whether it has since the last Getc;
** lineWaits: whether the line's flow control holds the sender. */
DWORD bytesToTake(DWORD queued, DWORD room, int overwritten, int lineWaits)
{
  if (queued <= room)
    return queued;
  if (!lineWaits && (overwritten || queued - room > HOLD_BYTES))
    return queued;
  return room;
}
