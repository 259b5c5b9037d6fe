/*
** What every part of the extension shares: the host's and the system's
** declarations, the sizes and the site codes. The parts are two gateways,
** the call forms' (uartbox.cpp) and the port object's engine (engine.cpp),
** and what both build on: the port record (record.h), the line settings
** (settings.h), the port lifecycle (port.h), the receive path (receive.h)
** with the reader's schedule (schedule.h), the transmit path (transmit.h),
** and the usage banner (banner.h) that the call forms' error exit and
** at-exit handler print. The call forms' record and its storage last as
** long as the module is loaded, and nothing else is allocated for them
** but the host's result arrays; the engine allocates a record per port.
*/
#ifndef UARTBOX_H
#define UARTBOX_H

#include <stddef.h>
#include <stdint.h>

#include "mex.h"
#include "winapi.h"

#define SOURCE_TAG "uartbox"
#define BUILD_DATE __DATE__

enum {
  RING_MASK = 0x3FFF,       /* a byte's place in the ring from its count */
  RING_BYTES = 0x4000,      /* ring storage */
  RING_KEPT_BYTES = 0x3FFF, /* the newest bytes kept: the most one Getc returns */
  QUEUE_BYTES = 16383,      /* driver queues asked for at open */
  READ_CAP = 0x3FFE,        /* one read's size when more than QUEUE_BYTES wait */
#ifdef _WIN32
  DEVICE_PATH_BYTES = 16,
#else
  DEVICE_PATH_BYTES = 4096, /* a Linux device path and its end, as PATH_MAX */
#endif
  POLL_MAX_MS = 32767,   /* the longest poll interval Sleep can ask for */
  PASS_BYTES = 1024,     /* what one pass should move on a fast line */
  PASS_SLOW_BYTES = 512, /* a pass that moves less lets the pause grow */
  PAUSE_MIN_MS = 1,      /* the shortest pause a fast line or a wake brings */
  HOLD_BYTES = 8192,     /* the most a full ring leaves queued for the next Getc */
  NOTE_BYTES = 64,       /* one reader diagnostic line */
  NOTE_SLOTS = 8,        /* reader lines kept until the host's thread prints them */
  ENGINE_RING_BYTES = 0x40000 /* an engine port's ring storage */
};

/* Site codes: _EXIT ones end the call through the usage error exit, _NOTE
** ones are printed in a diagnostic line and the call goes on. */
enum {
  SITE_PROBE_NOTE = 84,
  SITE_BAD_CLASS_EXIT = 111,
  SITE_BAD_BYTESIZE_EXIT = 120,
  SITE_BAD_PARITY_EXIT = 125,
  SITE_OPEN_NOTE = 197,
  SITE_SET_STATE_NOTE = 198,
  SITE_SETUP_QUEUES_NOTE = 199,
  SITE_SET_TIMEOUTS_NOTE = 200,
  SITE_READ_NOTE = 264,
  SITE_ARGC_EXIT = 315,
  SITE_PORT_LENGTH_EXIT = 331,
  SITE_PORT_TEXT_EXIT = 334,
  SITE_PROBE_EXIT = 336,
  SITE_OPEN_EXIT = 338,
  SITE_EVENT_NOTE = 349,
  SITE_NO_ARGS_EXIT = 354,
  SITE_WRITE_NOTE = 400,
  SITE_WRITE_AT_ONCE_NOTE = 401
};

#endif
