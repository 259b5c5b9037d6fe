// Writes that finish or fail whole.

#ifndef UARTBOX_TOOLS_UARTSIM_FILES_H
#define UARTBOX_TOOLS_UARTSIM_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>

// All n bytes to fd, through interrupted and short writes.
bool writeAll(int fd, const uint8_t *p, size_t n);
// Writes text to path whole or not at all: a reader polling for the file
// never sees half of it.
bool writeWhole(const std::string &path, const std::string &text);

#endif
