function bx_close(h)
  if isempty(h)
    evalc('clear uartbox');
  else
    clear h
  end
end
