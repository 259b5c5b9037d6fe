#pragma once

/* The output speed the kernel holds for the tty at path, or -1. */
long ttyOutputSpeed(const char *path);
