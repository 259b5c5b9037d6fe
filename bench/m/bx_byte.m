function b = bx_byte(h, byte, timeout)
  % Sends one byte and returns the first byte back ([] when none came
  % within timeout s): write then read(h, 1) for a port object or the peer
  % (each with its own Timeout), Putc then Getc for the bare call forms.
  if ~isempty(h)
    write(h, uint8(byte));
    b = double(read(h, 1));
    return;
  end
  uartbox(uint8(byte));
  got = [];
  t = tic;
  while isempty(got) && toc(t) < timeout
    got = uartbox([]);
  end
  b = [];
  if ~isempty(got), b = double(got(1)); end
end
