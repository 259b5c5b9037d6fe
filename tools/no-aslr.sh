#!/usr/bin/env bash
# ThreadSanitizer maps its shadow memory at fixed places, which some kernels'
# address randomisation collides with; run the command without it when we can.
if setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R "$@"
fi
exec "$@"
