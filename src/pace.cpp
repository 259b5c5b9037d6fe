/*
** The reader's pace: how long it pauses after each pass. Pure rules over
** three numbers (the ceiling, the pause just taken, the bytes a pass
** moved); the reader keeps the state and does the waiting.
**
** The ceiling is Init's Sleep, held to 0..POLL_MAX_MS. Below it the pause
** follows the line, in three regimes, judged by what the last pass moved:
**
**   quiet or slow  fewer than PASS_SLOW_BYTES: the pause doubles, up to the
**                  ceiling, so an idle line is looked at once per Sleep;
**   steady         PASS_SLOW_BYTES to PASS_BYTES: the pause holds, so a
**                  line near the target rate does not make it swing;
**   fast           more than PASS_BYTES: the pause shrinks in proportion,
**                  so that the next pass moves about PASS_BYTES, but never
**                  below the floor PAUSE_MIN_MS.
**
** The ceiling wins over the floor: Sleep 0 never pauses (the reader gives
** up its time slice instead) and Sleep 1 pauses 1 ms whatever the line.
**
** Why passes stay small: what one Getc finds is what arrived since the
** pass before the previous Getc, so a program that takes Getc whenever the
** line has carried at most 14,000 bytes finds at most that plus one pass.
** With passes of about 1 KB the 16383-byte ring keeps some 1.3 KB, a few
** milliseconds at 3 Mbaud, for a Getc or a pass that comes late.
**
** A wake (a Putc, the stop) ends the pause at once and counts it as none:
** the pass it brings is followed by the floor whatever it moved, and a line
** that stays quiet doubles back to the ceiling from there. After a Putc
** with Sleep 100 the reader looks at once, then after 1, 2, 4, ... 64 ms,
** then every 100 ms again.
**
** The timer: a pause is assumed to last what was asked, give or take a
** millisecond, as the timed waits of Linux do. Where the timer's tick is
** coarser (Windows' default is about 15.6 ms unless a program in the
** session asks for a finer one), short pauses last a tick; the rules see
** only bytes, so the pause sits at the floor and each pass carries what
** one tick lets in (4.7 KB at 3 Mbaud), leaving that much less room.
*/
#include "uartbox.h"

DWORD paceCeiling(int sleepMs)
{
  if (sleepMs < 0)
    return 0;
  return (DWORD)(sleepMs > POLL_MAX_MS ? POLL_MAX_MS : sleepMs);
}

DWORD paceAfterPass(DWORD pause, DWORD moved, DWORD ceiling)
{
  /* Both held first, so the products below stay small. */
  if (ceiling > POLL_MAX_MS)
    ceiling = POLL_MAX_MS;
  if (pause > ceiling)
    pause = ceiling;
  if (moved > PASS_BYTES)
    pause = pause * PASS_BYTES / moved;
  else if (moved < PASS_SLOW_BYTES)
    pause *= 2;
  if (pause < PAUSE_MIN_MS)
    pause = PAUSE_MIN_MS;
  return pause > ceiling ? ceiling : pause;
}

DWORD paceAfterWake(void)
{
  return 0;
}
