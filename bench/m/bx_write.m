function bx_write(h, bytes)
  if isempty(h)
    uartbox(uint8(bytes));
  else
    write(h, uint8(bytes));
  end
end
