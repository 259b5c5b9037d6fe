function line = sim_request(text)
  % Sends one protocol line and returns the first answer line without its LF.
  sim_send(uint8([text, 10]));
  [buf, ok] = read_until(@(b) any(b == 10), 5);
  if ok
    line = char(buf(1:find(buf == 10, 1) - 1));
  else
    line = sprintf('<no answer after 5 s, %d bytes>', numel(buf));
  end
end
