// A line that carries bytes on a descriptor as a UART would: the device's
// output held to --baud (or, with --overrun, lost where the host has no
// room when it is due), and PACE runs beside it. The pty and the plain
// socket are this; they differ in how they are set up and how they end.

#ifndef UARTBOX_TOOLS_UARTSIM_BYTELINE_H
#define UARTBOX_TOOLS_UARTSIM_BYTELINE_H

#include "line.h"
#include "sources.h"

class ByteLine : public Line {
public:
  ByteLine(const Options &opt, Receive receive);

  void attach(Device &device) override;
  bool serve(Clock::time_point now, int dueMs, TxQueue &tx) override;

protected:
  // The host's end of file on fd_: true when the line is gone with it
  // (fd_ closed and -1), false when the line stays.
  virtual bool hungUp() = 0;
  // Ends the PACE run and counts what the line carried.
  Totals finishRuns();

  int fd_ = -1;

private:
  Receive receive_;
  Pacer pacer_;
  bool dropWhenFull_;
  PacedRun paced_;
  Totals totals_;
};

#endif
