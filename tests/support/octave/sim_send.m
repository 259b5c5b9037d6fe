function sim_send(bytes)
  % Putc that keeps a copy of what was sent, for the comparison with
  % uartsim's log of what it received.
  global E2E_SENT
  E2E_SENT = [E2E_SENT, double(bytes(:)')];
  uartbox(bytes);
end
