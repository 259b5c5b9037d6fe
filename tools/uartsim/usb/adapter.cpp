// The models by name: the one place that knows which adapters there are.

#include "adapter.h"

namespace usbsim {

namespace {

// The one table of models: both lookups below scan it in order and compare names exactly, case
// included, so adding a model takes one entry here and its make function declared in adapter.h.
const struct {
  const char *name;
  std::unique_ptr<Adapter> (*make)(Port &);
} kModels[] = {{"ftdi", makeFtdi}, {"acm", makeAcm}};

} // namespace

// Gives the first entry whose name matches; any other name yields null, which UsbSerial::make
// passes on as a null UsbSerial.
std::unique_ptr<Adapter> makeAdapter(const std::string &model, Port &port)
{
  for (const auto &m : kModels)
    if (model == m.name) return m.make(port);
  return nullptr;
}

bool isModel(const std::string &model)
{
  for (const auto &m : kModels)
    if (model == m.name) return true;
  return false;
}

// Any name but the four leaves *error as it was and returns false.
bool parseLineError(const std::string &name, LineError *error)
{
  if (name == "parity") *error = LineError::Parity;
  else if (name == "frame") *error = LineError::Frame;
  else if (name == "break") *error = LineError::Break;
  else if (name == "overrun") *error = LineError::Overrun;
  else return false;
  return true;
}

} // namespace usbsim
