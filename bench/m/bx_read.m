function d = bx_read(h, all)
  % What the program takes now, as a double row. The peer reads what
  % NumBytesAvailable offers, once, or (all) until its buffer is empty.
  if isempty(h)
    d = uartbox([]);
    return;
  end
  if nargin < 2, all = true; end
  parts = {};
  n = h.NumBytesAvailable;
  while n > 0
    parts{end + 1} = double(read(h, n));
    if ~all, break; end
    n = h.NumBytesAvailable;
  end
  d = [parts{:}];
end
