function line = bx_line(h, text, timeout)
  % Sends text and LF and returns the answer up to its LF, as a char row
  % without it: writeline and readline for a port object or the peer (both
  % with LF as their terminator); for the bare call forms Putc, then Getc
  % until the LF, as a script without the object would. Whatever came is
  % returned when no LF came within timeout s.
  if ~isempty(h)
    writeline(h, text);
    line = char(readline(h));
    return;
  end
  uartbox(uint8([double(text) 10]));
  got = [];
  t = tic;
  while ~any(got == 10) && toc(t) < timeout
    got = [got uartbox([])];
  end
  lf = find(got == 10, 1);
  if ~isempty(lf), got = got(1:lf - 1); end
  line = char(got);
end
