// openLine(): which of the three lines (line.h) the options ask for.

#include "line.h"

std::unique_ptr<Line> openLine(const Options &opt, Line::Receive receive)
{
  if (opt.listen.empty()) return openPtyLine(opt, std::move(receive));
  if (opt.usb.empty()) return openSocketLine(opt, std::move(receive));
  return openUsbLine(opt, std::move(receive));
}
